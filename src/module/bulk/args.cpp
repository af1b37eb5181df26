#include "module/bulk/args.hpp"

#include <algorithm>

#include "pool/parallel.hpp"

namespace pelqo::module {

bool bind_bulk(call_args& call, parameters bulk_params::*which, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames) noexcept {
  const bulk_params* p = bulk_parameters();
  return p && call.bind_args(p->*which, args, nargs, kwnames);
}

bool bind_bulk(call_args& call, parameters bulk_params::*which, PyObject* args,
               PyObject* kwargs) noexcept {
  const bulk_params* p = bulk_parameters();
  return p && call.bind_args(p->*which, args, kwargs);
}

bool to_securities(PyObject* markets, PyObject* codes, std::size_t max_code,
                   std::vector<table::security_names>& out) {
  if (!PyBytes_Check(markets) || !PyList_Check(codes) ||
      PyList_GET_SIZE(codes) != PyBytes_GET_SIZE(markets)) {
    PyErr_SetString(PyExc_TypeError, "markets (bytes) and codes (list) need one entry each");
    return false;
  }
  const auto* m = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(markets));
  const Py_ssize_t n = PyList_GET_SIZE(codes);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string_view code;
    if (!to_str(PyList_GET_ITEM(codes, i), code)) return false;
    if (code.size() > max_code) {
      PyErr_Format(PyExc_ValueError, "a code is at most %zu bytes", max_code);
      return false;
    }
    auto& s = out[static_cast<std::size_t>(i)];
    s.market = m[i];
    s.code.assign(code);
    s.symbol = table::symbol_of(s.market, s.code);
  }
  return true;
}

bool to_threads(const call_args& call, std::size_t i, unsigned& out) noexcept {
  out = 0;
  if (!call.given(i)) return true;
  long long n = 0;
  if (!call.integer(i, 1, k_no_limit, n)) return false;
  out = static_cast<unsigned>(std::min<long long>(n, pool::k_max_threads));
  return true;
}

bool to_columns(PyObject* tuple, std::size_t width, std::vector<std::size_t>& out) {
  if (!PyTuple_Check(tuple)) {
    PyErr_SetString(PyExc_TypeError, "columns: a tuple of column numbers");
    return false;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
    long long c = 0;
    if (!to_int_in(PyTuple_GET_ITEM(tuple, i), "a column", 0,
                   static_cast<long long>(width) - 1, c)) {
      return false;
    }
    out.push_back(static_cast<std::size_t>(c));
  }
  return true;
}

bool unpack(PyObject* tuple, Py_ssize_t n, const char* what, PyObject** items) noexcept {
  if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) != n) {
    PyErr_Format(PyExc_TypeError, "%s must be a tuple of %zd", what, n);
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) items[i] = PyTuple_GET_ITEM(tuple, i);
  return true;
}

bool to_path(PyObject* obj, std::string& out) {
  py_ref bytes;
  if (PyBytes_Check(obj)) {
    bytes = py_ref::borrow(obj);
  } else if (PyUnicode_Check(obj)) {
    bytes = py_ref{PyUnicode_EncodeFSDefault(obj)};
    if (!bytes) return false;
  } else {
    PyErr_SetString(PyExc_TypeError, "paths must be str or bytes");
    return false;
  }
  out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

}  // namespace pelqo::module
