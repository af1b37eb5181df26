// A test-only extension that hands pytest the descriptions as compiled: for
// each request row and each bar file, its record's field names in order and,
// for records with variants, the names each variant has; for each request
// row, its parameters with their kinds.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>
#include <tuple>
#include <utility>

#include "module/core/requests.hpp"
#include "module/py_ref.hpp"
#include "reader/day_file.hpp"
#include "reader/minute_file.hpp"

namespace {

using pelqo::module::py_ref;

py_ref names_of(const auto& fields, pelqo::protocol::field_set set) {
  py_ref list{PyList_New(0)};
  for (std::size_t i = 0; list && i < fields.size(); ++i) {
    if (!(set >> i & 1)) continue;
    py_ref name{PyUnicode_FromStringAndSize(fields[i].name.data(),
                                            static_cast<Py_ssize_t>(fields[i].name.size()))};
    if (!name || PyList_Append(list.get(), name.get()) < 0) return {};
  }
  return list;
}

// {"keys": [...], "variants": [[...], ...] or None} for Record.
template <class Record>
py_ref entry() {
  using desc = pelqo::protocol::record_description<Record>;
  py_ref keys = names_of(desc::fields, ~pelqo::protocol::field_set{0});
  py_ref variants{Py_NewRef(Py_None)};
  if constexpr (pelqo::protocol::has_variants<Record>) {
    variants = py_ref{PyList_New(0)};
    for (auto set : desc::variants) {
      py_ref v = names_of(desc::fields, set);
      if (!variants || !v || PyList_Append(variants.get(), v.get()) < 0) return {};
    }
  }
  if (!keys || !variants) return {};
  return py_ref{Py_BuildValue("{sOsO}", "keys", keys.get(), "variants", variants.get())};
}

template <class Record>
bool add(PyObject* out, const char* name) {
  py_ref e = entry<Record>();
  return e && PyDict_SetItemString(out, name, e.get()) == 0;
}

// Calls fn(row) for every request row, in order, until one returns false.
template <class Fn>
bool each_row(Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (fn(std::get<I>(pelqo::module::k_request_rows)) && ...);
  }(std::make_index_sequence<pelqo::module::k_request_count>{});
}

template <class Row>
using request_of = typename std::remove_cvref_t<Row>::request;

PyObject* records(PyObject*, PyObject*) {
  py_ref out{PyDict_New()};
  if (!out) return nullptr;
  const bool rows_ok = each_row([&](const auto& row) {
    using record = typename request_of<decltype(row)>::record;
    if constexpr (requires { pelqo::protocol::record_description<record>::fields; }) {
      return add<record>(out.get(), row.name);
    }
    return true;
  });
  if (!rows_ok || !add<pelqo::reader::day_bar>(out.get(), "read_daily_bars") ||
      !add<pelqo::reader::minute_bar>(out.get(), "read_minute_bars")) {
    return nullptr;
  }
  return out.release();
}

const char* kind_name(pelqo::protocol::param_kind k) {
  using pelqo::protocol::param_kind;
  switch (k) {
    case param_kind::u8: return "u8";
    case param_kind::u16: return "u16";
    case param_kind::u32: return "u32";
    case param_kind::text: return "text";
    case param_kind::market_code_list: return "market_code_list";
  }
  return "?";
}

// {method: [(parameter, kind), ...]} for every request row.
PyObject* params(PyObject*, PyObject*) {
  py_ref out{PyDict_New()};
  if (!out) return nullptr;
  const bool ok = each_row([&](const auto& row) {
    py_ref list{PyList_New(0)};
    if (!list) return false;
    for (const auto& p : pelqo::protocol::request_description<request_of<decltype(row)>>::params) {
      py_ref pair{Py_BuildValue("(ss)", p.name, kind_name(p.kind))};
      if (!pair || PyList_Append(list.get(), pair.get()) < 0) return false;
    }
    return PyDict_SetItemString(out.get(), row.name, list.get()) == 0;
  });
  return ok ? out.release() : nullptr;
}

PyMethodDef k_methods[] = {
    {"records", records, METH_NOARGS, nullptr},
    {"params", params, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef k_module = {PyModuleDef_HEAD_INIT, "descriptions", nullptr, -1, k_methods,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_descriptions() { return PyModule_Create(&k_module); }
