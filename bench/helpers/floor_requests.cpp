// decode_*(body) -> rows, floor(rows): the dicts of the quotes, transactions
// and ex-rights answers built from values that were decoded beforehand, so
// that floor time is the cost of the Python objects alone (the product's own
// path is timed through the answers helper). Two floor builders are offered (a presized new dict per
// record, or a copy of a template dict whose values are then replaced).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "module/build.hpp"
#include "module/record_dict.hpp"
#include "protocol/quotes.hpp"
#include "protocol/transactions.hpp"
#include "protocol/xdxr.hpp"

namespace {

using namespace pelqo;

base::bytes_view view_of(PyObject* b) {
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b)),
          static_cast<std::size_t>(PyBytes_GET_SIZE(b))};
}

bool want_bytes(PyObject* o) {
  if (PyBytes_Check(o)) return true;
  PyErr_SetString(PyExc_TypeError, "bytes expected");
  return false;
}

// ---- decoded rows: per record one shape, and one 8-byte slot per key ----

enum class kind : std::uint8_t { f64, i64, text, object };

struct shape {
  std::vector<PyObject*> keys;  // interned, owned by the product's key tables
  std::vector<kind> kinds;
  PyObject* templ = nullptr;    // the same keys with None values
};

union slot {
  double d;
  std::int64_t i;
  struct { std::uint32_t off, len; } s;  // into rows::text
  PyObject* o;                           // borrowed, immortal for the run
};

struct rows {
  std::vector<const shape*> shapes;
  std::vector<slot> slots;
  std::string text;
};

void make_template(shape& s) {
  s.templ = _PyDict_NewPresized(static_cast<Py_ssize_t>(s.keys.size()));
  for (PyObject* k : s.keys) PyDict_SetItem(s.templ, k, Py_None);
}

PyObject* value_of(const rows& r, kind k, const slot& v) {
  switch (k) {
    case kind::f64: return PyFloat_FromDouble(v.d);
    case kind::i64: return PyLong_FromLongLong(v.i);
    case kind::text: {
      // The fastest str there is for ASCII text; anything else is decoded.
      const char* t = r.text.data() + v.s.off;
      for (std::uint32_t i = 0; i < v.s.len; ++i) {
        if (static_cast<unsigned char>(t[i]) >= 0x80) return PyUnicode_DecodeUTF8(t, v.s.len, nullptr);
      }
      PyObject* s = PyUnicode_New(v.s.len, 127);
      if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), t, v.s.len);
      return s;
    }
    case kind::object: return Py_NewRef(v.o);
  }
  return nullptr;
}

template <bool copy_template>
PyObject* build(const rows& r) {
  module::record_list out;
  out.reserve(r.shapes.size());
  std::size_t at = 0;
  for (const shape* s : r.shapes) {
    const std::size_t n = s->keys.size();
    module::py_ref d{copy_template ? PyDict_Copy(s->templ)
                               : _PyDict_NewPresized(static_cast<Py_ssize_t>(n))};
    if (!d) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      if (!module::put(d.get(), s->keys[i], value_of(r, s->kinds[i], r.slots[at + i]))) return nullptr;
    }
    at += n;
    out.push(std::move(d));
  }
  return out.finish();
}

void rows_free(PyObject* cap) {
  delete static_cast<rows*>(PyCapsule_GetPointer(cap, "rows"));
}

PyObject* wrap(rows* r) { return PyCapsule_New(r, "rows", rows_free); }

rows* unwrap(PyObject* cap) { return static_cast<rows*>(PyCapsule_GetPointer(cap, "rows")); }

PyObject* floor_new(PyObject*, PyObject* cap) {
  const rows* r = unwrap(cap);
  return r ? build<false>(*r) : nullptr;
}
PyObject* floor_copy(PyObject*, PyObject* cap) {
  const rows* r = unwrap(cap);
  return r ? build<true>(*r) : nullptr;
}

slot f64(double d) { slot s; s.d = d; return s; }
slot i64(std::int64_t i) { slot s; s.i = i; return s; }

shape g_quote_shape, g_tick_shape, g_xdxr_shapes[4];
// The interned keys (and category names) of the records, from their
// descriptions. Never destroyed: their references must not be released
// after the interpreter ends.
module::dict_shape& g_quote_keys = *new module::dict_shape;
module::dict_shape& g_transaction_keys = *new module::dict_shape;
module::dict_shape& g_xdxr_keys = *new module::dict_shape;

bool shapes_ready() {
  if (g_quote_shape.templ) return true;
  if (!g_quote_keys.make_for<protocol::quote_record>() ||
      !g_transaction_keys.make_for<protocol::transaction_record>() ||
      !g_xdxr_keys.make_for<protocol::xdxr_record>()) {
    return false;
  }
  for (std::size_t i = 0; i < protocol::record_description<protocol::quote_record>::fields.size(); ++i) {
    g_quote_shape.keys.push_back(g_quote_keys.key(i));
    const bool text = i == 1, integer = i == 0 || (i >= 7 && i <= 9) || i == 11 || i == 12 ||
                                        (i >= 13 && (i - 13) % 4 >= 2);
    g_quote_shape.kinds.push_back(text ? kind::text : integer ? kind::i64 : kind::f64);
  }
  make_template(g_quote_shape);
  for (std::size_t i = 0; i < 5; ++i) g_tick_shape.keys.push_back(g_transaction_keys.key(i));
  g_tick_shape.kinds = {kind::text, kind::f64, kind::i64, kind::i64, kind::i64};
  make_template(g_tick_shape);
  const std::vector<std::vector<std::size_t>> groups = {{5, 6, 7, 8}, {9}, {10, 11}, {12, 13, 14, 15}};
  for (std::size_t g = 0; g < 4; ++g) {
    shape& s = g_xdxr_shapes[g];
    for (std::size_t i = 0; i < 5; ++i) s.keys.push_back(g_xdxr_keys.key(i));
    s.kinds = {kind::i64, kind::i64, kind::i64, kind::i64, kind::object};
    for (std::size_t i : groups[g]) {
      s.keys.push_back(g_xdxr_keys.key(i));
      s.kinds.push_back(kind::f64);
    }
    make_template(s);
  }
  return true;
}

PyObject* decode_quotes(PyObject*, PyObject* b) {
  if (!want_bytes(b) || !shapes_ready()) return nullptr;
  auto* r = new rows;
  auto sink = [&](const protocol::quote_record& q) {
    r->shapes.push_back(&g_quote_shape);
    r->slots.push_back(i64(q.market));
    slot s;
    s.s = {static_cast<std::uint32_t>(r->text.size()), static_cast<std::uint32_t>(q.code.size())};
    r->text.append(q.code);
    r->slots.push_back(s);
    for (double v : {q.price, q.last_close, q.open, q.high, q.low}) r->slots.push_back(f64(v));
    for (std::int64_t v : {q.servertime, q.vol, q.cur_vol}) r->slots.push_back(i64(v));
    r->slots.push_back(f64(q.amount));
    r->slots.push_back(i64(q.s_vol));
    r->slots.push_back(i64(q.b_vol));
    for (const auto& l : q.levels) {
      r->slots.push_back(f64(l.bid));
      r->slots.push_back(f64(l.ask));
      r->slots.push_back(i64(l.bid_vol));
      r->slots.push_back(i64(l.ask_vol));
    }
    return true;
  };
  (void)protocol::quotes_request{}.parse(view_of(b), sink);
  return wrap(r);
}

PyObject* decode_transactions(PyObject*, PyObject* b) {
  if (!want_bytes(b) || !shapes_ready()) return nullptr;
  auto* r = new rows;
  auto sink = [&](const protocol::transaction_record& t) {
    r->shapes.push_back(&g_tick_shape);
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "%02u:%02u", t.time / 60u, t.time % 60u);
    slot s;
    s.s = {static_cast<std::uint32_t>(r->text.size()), static_cast<std::uint32_t>(n)};
    r->text.append(buf, static_cast<std::size_t>(n));
    r->slots.push_back(s);
    r->slots.push_back(f64(t.price));
    r->slots.push_back(i64(t.vol));
    r->slots.push_back(i64(t.num));
    r->slots.push_back(i64(t.buyorsell));
    return true;
  };
  (void)protocol::transactions_request{}.parse(view_of(b), sink);
  return wrap(r);
}

PyObject* decode_xdxr(PyObject*, PyObject* b) {
  if (!want_bytes(b) || !shapes_ready()) return nullptr;
  auto* r = new rows;
  auto sink = [&](const protocol::xdxr_record& e) {
    const auto g = static_cast<std::size_t>(e.group);
    r->shapes.push_back(&g_xdxr_shapes[g]);
    for (std::int64_t v : {std::int64_t{e.year}, std::int64_t{e.month}, std::int64_t{e.day},
                           std::int64_t{e.category}}) {
      r->slots.push_back(i64(v));
    }
    slot name;
    name.o = g_xdxr_keys.name(protocol::xdxr_name_index(e.category));
    r->slots.push_back(name);
    switch (e.group) {
      case protocol::xdxr_group::dividend:
      case protocol::xdxr_group::shares:
        for (double v : {e.a, e.b, e.c, e.d}) r->slots.push_back(f64(v));
        break;
      case protocol::xdxr_group::consolidation: r->slots.push_back(f64(e.c)); break;
      case protocol::xdxr_group::warrant:
        r->slots.push_back(f64(e.a));
        r->slots.push_back(f64(e.c));
        break;
    }
    return true;
  };
  (void)protocol::xdxr_request{}.parse(view_of(b), sink);
  return wrap(r);
}

PyMethodDef k_methods[] = {
    {"decode_quotes", decode_quotes, METH_O, nullptr},
    {"decode_transactions", decode_transactions, METH_O, nullptr},
    {"decode_xdxr", decode_xdxr, METH_O, nullptr},
    {"floor_new", floor_new, METH_O, nullptr},
    {"floor_copy", floor_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef k_def = {PyModuleDef_HEAD_INIT, "floor_requests", nullptr, -1, k_methods,
                     nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_floor_requests() { return PyModule_Create(&k_def); }
