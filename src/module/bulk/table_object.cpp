// pelqo.Table, pelqo.Column and the internal buffer view used by pickling.
// Conversions to other libraries live in pelqo/table.py; the methods here
// that need them call into it, so that each library is imported only when
// its conversion is asked for.
#include "module/bulk/table_object.hpp"
#include "module/bulk/state.hpp"

#include <datetime.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/bulk/args.hpp"
#include "module/raise.hpp"
#include "table/arrow_export.hpp"
#include "table/calendar.hpp"
#include "table/view.hpp"

namespace pelqo::module {

namespace {

using table_ptr = std::shared_ptr<const table::table>;

// One of the module's types (state.hpp); nullptr with an exception set.
PyTypeObject* type_of(PyTypeObject* bulk_state::*slot) noexcept {
  bulk_state* s = bulk_module_state();
  if (!s) return nullptr;
  if (!(s->*slot)) PyErr_SetString(PyExc_RuntimeError, "pelqo._bulk is shutting down");
  return s->*slot;
}

struct table_object {
  PyObject_HEAD
  table_ptr t;
  PyObject* names;     // tuple of str
  PyObject* failures;  // None or what the producer gave
};

struct column_object {
  PyObject_HEAD
  PyObject* owner;  // the pelqo.Table
  std::size_t index;
  Py_ssize_t shape;
  Py_ssize_t stride;
};

// Read-only bytes of one buffer of a table (pickling hands these out).
struct buffer_object {
  PyObject_HEAD
  table_ptr t;
  const void* data;
  Py_ssize_t size;
};

alignas(64) const std::uint8_t k_no_bytes[8] = {};

const table::table& native(PyObject* self) noexcept {
  return *reinterpret_cast<table_object*>(self)->t;
}
const table::column& native_column(PyObject* self) noexcept {
  auto* c = reinterpret_cast<column_object*>(self);
  return native(c->owner).columns[c->index];
}

// Calls pelqo.table.<name>(self, *args, **kwargs).
PyObject* call_helper(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  PyObject* module = table_helpers();
  if (!module) return nullptr;
  py_ref fn{PyObject_GetAttrString(module, name)};
  if (!fn) return nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  const Py_ssize_t total = nargs + nkw;
  constexpr Py_ssize_t k_max = 8;
  if (total + 1 > k_max) {
    PyErr_SetString(PyExc_TypeError, "too many arguments");
    return nullptr;
  }
  PyObject* all[k_max + 1];
  all[1] = self;
  for (Py_ssize_t i = 0; i < total; ++i) all[i + 2] = args[i];
  return PyObject_Vectorcall(fn.get(), all + 1,
                             static_cast<std::size_t>(nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                             kwnames);
}

template <const char* Name>
PyObject* forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
  return call_helper(Name, self, args, nargs, kwnames);
}

// ---- capsules ------------------------------------------------------------

template <class Struct>
constexpr const char* k_capsule_name = nullptr;
template <>
constexpr const char* k_capsule_name<ArrowSchema> = "arrow_schema";
template <>
constexpr const char* k_capsule_name<ArrowArray> = "arrow_array";
template <>
constexpr const char* k_capsule_name<ArrowArrayStream> = "arrow_array_stream";

// Releases the struct unless a consumer took it (and released it) already.
template <class Struct>
void capsule_free(PyObject* capsule) noexcept {
  auto* s = static_cast<Struct*>(PyCapsule_GetPointer(capsule, k_capsule_name<Struct>));
  if (!s) {
    PyErr_Clear();
    return;
  }
  if (s->release) s->release(s);
  delete s;
}

// Takes a struct the exporter filled: the capsule owns it from here on.
template <class Struct>
PyObject* capsule_of(Struct* s) noexcept {
  PyObject* cap = PyCapsule_New(s, k_capsule_name<Struct>, capsule_free<Struct>);
  if (!cap) {
    if (s->release) s->release(s);
    delete s;
  }
  return cap;
}

// The one optional argument of the export methods, bound and ignored: the
// requested schema is a hint a producer may ignore; the table's own types
// are the ones it has.
bool requested_schema_only(parameters bulk_params::*which, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) noexcept {
  call_args call;
  return bind_bulk(call, which, args, nargs, kwnames);
}

PyObject* schema_capsule(bool ok, ArrowSchema* s) noexcept {
  if (!ok) {
    delete s;
    return PyErr_NoMemory();
  }
  return capsule_of(s);
}

// ---- pelqo.Table ---------------------------------------------------------

void table_dealloc(PyObject* self) noexcept {
  auto* o = reinterpret_cast<table_object*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(o->names);
  Py_CLEAR(o->failures);
  o->t.~table_ptr();
  tp->tp_free(self);
  Py_DECREF(tp);
}

int table_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  auto* o = reinterpret_cast<table_object*>(self);
  Py_VISIT(o->failures);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int table_clear(PyObject* self) noexcept {
  Py_CLEAR(reinterpret_cast<table_object*>(self)->failures);
  return 0;
}

Py_ssize_t table_length(PyObject* self) noexcept {
  return static_cast<Py_ssize_t>(native(self).rows);
}

PyObject* new_column(PyObject* owner, std::size_t index) noexcept {
  PyTypeObject* type = type_of(&bulk_state::column_type);
  if (!type) return nullptr;
  auto* c = PyObject_GC_New(column_object, type);
  if (!c) return nullptr;
  c->owner = Py_NewRef(owner);
  c->index = index;
  const table::column& col = native(owner).columns[index];
  c->shape = static_cast<Py_ssize_t>(col.length);
  c->stride = static_cast<Py_ssize_t>(table::info(col.type).width);
  PyObject_GC_Track(c);
  return reinterpret_cast<PyObject*>(c);
}

PyObject* table_subscript(PyObject* self, PyObject* key) noexcept {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "a column is selected by its name (str), not %.100s",
                 Py_TYPE(key)->tp_name);
    return nullptr;
  }
  Py_ssize_t len = 0;
  const char* name = PyUnicode_AsUTF8AndSize(key, &len);
  if (!name) return nullptr;
  const std::ptrdiff_t i = native(self).find({name, static_cast<std::size_t>(len)});
  if (i < 0) {
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  return new_column(self, static_cast<std::size_t>(i));
}

int table_contains(PyObject* self, PyObject* key) noexcept {
  return PySequence_Contains(reinterpret_cast<table_object*>(self)->names, key);
}

PyObject* table_iter(PyObject* self) noexcept {
  return PyObject_GetIter(reinterpret_cast<table_object*>(self)->names);
}

PyObject* table_columns(PyObject* self, void*) noexcept {
  return Py_NewRef(reinterpret_cast<table_object*>(self)->names);
}

PyObject* table_failures(PyObject* self, void*) noexcept {
  PyObject* f = reinterpret_cast<table_object*>(self)->failures;
  return Py_NewRef(f ? f : Py_None);
}

PyObject* table_arrow_schema(PyObject* self, PyObject*) noexcept {
  auto* s = new (std::nothrow) ArrowSchema{};
  if (!s) return PyErr_NoMemory();
  return schema_capsule(table::export_schema(native(self), s), s);
}

PyObject* table_arrow_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
  if (!requested_schema_only(&bulk_params::table_arrow_stream, args, nargs, kwnames)) {
    return nullptr;
  }
  auto* s = new (std::nothrow) ArrowArrayStream{};
  if (!s) return PyErr_NoMemory();
  if (!table::export_stream(reinterpret_cast<table_object*>(self)->t, s)) {
    delete s;
    return PyErr_NoMemory();
  }
  return capsule_of(s);
}

// `size` bytes at `data`, which `t` keeps alive.
PyObject* new_buffer(const table_ptr& t, const void* data, std::size_t size) noexcept {
  PyTypeObject* type = type_of(&bulk_state::buffer_type);
  if (!type) return nullptr;
  auto* o = PyObject_New(buffer_object, type);
  if (!o) return nullptr;
  new (&o->t) table_ptr(t);
  o->data = data && size > 0 ? data : k_no_bytes;
  o->size = static_cast<Py_ssize_t>(size);
  return reinterpret_cast<PyObject*>(o);
}

// The first `size` bytes of `b` (at most its size).
PyObject* new_buffer(const table_ptr& t, const table::buffer& b, std::size_t size) noexcept {
  return new_buffer(t, b.data(), std::min(size, b.size()));
}

// The offsets of a text column whose text starts above 0, moved down to 0.
PyObject* rebased_offsets(const table::column& c) noexcept {
  const auto n = static_cast<std::size_t>(c.length);
  py_ref out{PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(table::values_bytes(c)))};
  if (!out) return nullptr;
  table::with_offsets(c, [&](const auto* off) {
    auto* to = reinterpret_cast<std::remove_const_t<std::remove_reference_t<decltype(*off)>>*>(
        PyBytes_AS_STRING(out.get()));
    for (std::size_t i = 0; i <= n; ++i) to[i] = off[i] - off[0];
  });
  return out.release();
}

// `size` bytes at `data` for the pickle: out of band (PickleBuffer) from
// protocol 5 on, else a copy in bytes.
PyObject* pickled_bytes(const table_ptr& t, const void* data, std::size_t size,
                        bool out_of_band) noexcept {
  if (!out_of_band) {
    return PyBytes_FromStringAndSize(size > 0 ? static_cast<const char*>(data) : "",
                                     static_cast<Py_ssize_t>(size));
  }
  py_ref view{new_buffer(t, data, size)};
  if (!view) return nullptr;
  return PyPickleBuffer_FromObject(view.get());
}

// The first `size` bytes of one buffer for the pickle (a column sized from a
// bound may hold more than its rows).
PyObject* pickled_buffer(const table_ptr& t, const table::buffer& b, std::size_t size,
                         bool out_of_band) noexcept {
  return pickled_bytes(t, b.data(), std::min(size, b.size()), out_of_band);
}

PyObject* table_reduce_ex(PyObject* self, PyObject* arg) noexcept {
  const long protocol = PyLong_AsLong(arg);
  if (protocol == -1 && PyErr_Occurred()) return nullptr;
  auto* o = reinterpret_cast<table_object*>(self);
  const table::table& t = *o->t;
  const auto n = static_cast<Py_ssize_t>(t.columns.size());
  py_ref specs{PyTuple_New(n)};
  py_ref bufs{PyTuple_New(n)};
  if (!specs || !bufs) return nullptr;
  const bool oob = protocol >= 5;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const table::column& c = t.columns[static_cast<std::size_t>(i)];
    PyObject* column = Py_BuildValue("(s#iL)", c.name.data(), static_cast<Py_ssize_t>(c.name.size()),
                                   static_cast<int>(c.type), static_cast<long long>(c.null_count));
    if (!column) return nullptr;
    PyTuple_SET_ITEM(specs.get(), i, column);
    py_ref values{pickled_buffer(o->t, c.values, table::values_bytes(c), oob)};
    if (!values) return nullptr;
    py_ref text;
    if (!table::is_text(c.type)) {
      text = py_ref::borrow(Py_None);
    } else if (table::text_begin(c) == 0) {
      text = py_ref{pickled_buffer(o->t, c.text, table::text_bytes(c), oob)};
    } else {
      // A run of another table's rows: offsets from 0 over its own text.
      values = py_ref{rebased_offsets(c)};
      if (values) {
        text = py_ref{pickled_bytes(o->t, c.text.data() + table::text_begin(c),
                                    table::text_bytes(c), oob)};
      }
    }
    if (!text) return nullptr;
    py_ref validity{c.null_count > 0
                        ? pickled_buffer(o->t, c.validity, table::validity_bytes(c), oob)
                        : Py_NewRef(Py_None)};
    if (!validity) return nullptr;
    PyObject* triple = PyTuple_Pack(3, values.get(), text.get(), validity.get());
    if (!triple) return nullptr;
    PyTuple_SET_ITEM(bufs.get(), i, triple);
  }
  PyObject* rebuild = rebuild_function();
  if (!rebuild) return nullptr;
  return Py_BuildValue("(O(LOOO))", rebuild, static_cast<long long>(t.rows), specs.get(),
                       bufs.get(), o->failures ? o->failures : Py_None);
}

constexpr char k_repr[] = "_table_repr";
constexpr char k_repr_html[] = "_table_repr_html";
constexpr char k_head[] = "_table_head";
constexpr char k_tail[] = "_table_tail";
constexpr char k_select[] = "_table_select";
constexpr char k_to_pandas[] = "_table_to_pandas";
constexpr char k_to_polars[] = "_table_to_polars";
constexpr char k_to_arrow[] = "_table_to_arrow";
constexpr char k_to_numpy[] = "_table_to_numpy";
constexpr char k_column_to_numpy[] = "_column_to_numpy";

PyObject* table_repr(PyObject* self) noexcept { return call_helper(k_repr, self, nullptr, 0, nullptr); }

// _take(rows): a new table of those rows (a list of ints), in that order,
// with the same failures.
PyObject* table_take(PyObject* self, PyObject* rows_obj) noexcept {
  return guarded([&]() -> PyObject* {
    if (!PyList_Check(rows_obj)) {
      PyErr_SetString(PyExc_TypeError, "rows must be a list of row numbers");
      return nullptr;
    }
    const table::table& t = native(self);
    std::vector<std::int64_t> rows(static_cast<std::size_t>(PyList_GET_SIZE(rows_obj)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Py_ssize_t r = PyNumber_AsSsize_t(PyList_GET_ITEM(rows_obj, static_cast<Py_ssize_t>(i)),
                                        PyExc_IndexError);
      if (r == -1 && PyErr_Occurred()) return nullptr;
      if (r < 0) r += static_cast<Py_ssize_t>(t.rows);
      if (r < 0 || r >= t.rows) {
        PyErr_Format(PyExc_IndexError, "row %zd is out of range", r);
        return nullptr;
      }
      rows[i] = r;
    }
    auto taken = table::take_rows(t, rows);
    if (!taken) return raise_engine_error(taken.error());
    return wrap_table(std::move(taken).value(), reinterpret_cast<table_object*>(self)->failures);
  });
}

PyMethodDef table_methods[] = {
    {"_take", table_take, METH_O,
     "_take($self, rows, /)\n--\n\nA new table of these rows, in this order."},
    {"__arrow_c_schema__", reinterpret_cast<PyCFunction>(table_arrow_schema), METH_NOARGS,
     "The table's schema as an Arrow PyCapsule (a struct of its columns)."},
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(table_arrow_stream)),
     METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__($self, /, requested_schema=None)\n--\n\n"
     "The table as an Arrow C stream PyCapsule; its buffers are shared, not copied."},
    {"__reduce_ex__", reinterpret_cast<PyCFunction>(table_reduce_ex), METH_O,
     "Pickling: the column buffers travel out of band from protocol 5 on."},
    {"head", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(forward<k_head>)),
     METH_FASTCALL | METH_KEYWORDS,
     "head($self, /, n=5)\n--\n\nThe first n rows, sharing this table's buffers."},
    {"tail", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(forward<k_tail>)),
     METH_FASTCALL | METH_KEYWORDS,
     "tail($self, /, n=5)\n--\n\nThe last n rows, sharing this table's buffers."},
    {"select", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(forward<k_select>)),
     METH_FASTCALL | METH_KEYWORDS,
     "select($self, /, columns)\n--\n\nThose columns in that order, sharing this table's "
     "buffers."},
    {"_repr_html_", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(forward<k_repr_html>)),
     METH_FASTCALL | METH_KEYWORDS,
     "_repr_html_($self, /)\n--\n\nThe schema, the row count and both ends as HTML "
     "(notebooks)."},
    {"to_pandas", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(forward<k_to_pandas>)),
     METH_FASTCALL | METH_KEYWORDS,
     "to_pandas($self, /)\n--\n\nA pandas.DataFrame (needs the 'pandas' extra)."},
    {"to_polars", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(forward<k_to_polars>)),
     METH_FASTCALL | METH_KEYWORDS,
     "to_polars($self, /)\n--\n\nA polars.DataFrame sharing the buffers (needs the 'polars' extra)."},
    {"to_arrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(forward<k_to_arrow>)),
     METH_FASTCALL | METH_KEYWORDS,
     "to_arrow($self, /)\n--\n\nA pyarrow.Table sharing the buffers (needs the 'arrow' extra)."},
    {"to_numpy", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(forward<k_to_numpy>)),
     METH_FASTCALL | METH_KEYWORDS,
     "to_numpy($self, /)\n--\n\nA dict of numpy arrays by column name; times as datetime64 "
     "(needs the 'numpy' extra)."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef table_getset[] = {
    {"columns", table_columns, nullptr, "The column names, in order.", nullptr},
    {"failures", table_failures, nullptr,
     "With errors=\"collect\": the securities that did not arrive (Failure) or the "
     "files that did not read (FileFailure); else None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot table_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(table_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(table_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(table_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(table_iter)},
    {Py_mp_length, reinterpret_cast<void*>(table_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(table_subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(table_contains)},
    {Py_tp_methods, table_methods},
    {Py_tp_getset, table_getset},
    {Py_tp_doc, const_cast<char*>(
                    "An immutable columnar table: len(t), t.columns, t[\"close\"], the Arrow "
                    "PyCapsule interface and to_pandas/to_polars/to_arrow/to_numpy.")},
    {0, nullptr}};

PyType_Spec table_spec = {"pelqo.Table", sizeof(table_object), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                              Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          table_slots};

// ---- pelqo.Column --------------------------------------------------------

void column_dealloc(PyObject* self) noexcept {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(reinterpret_cast<column_object*>(self)->owner);
  tp->tp_free(self);
  Py_DECREF(tp);
}

int column_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(reinterpret_cast<column_object*>(self)->owner);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

Py_ssize_t column_length(PyObject* self) noexcept {
  return static_cast<Py_ssize_t>(native_column(self).length);
}

// The years Python's dates hold; a value of a table no reader made (a
// pickle) may name any other, which must not be cut down to an int.
bool year_in_range(const table::civil_day& d) noexcept {
  if (d.year >= 1 && d.year <= 9999) return true;
  PyErr_Format(PyExc_ValueError, "year %lld is out of range", static_cast<long long>(d.year));
  return false;
}

PyObject* column_value(const table::column& c, std::int64_t row) noexcept {
  if (!c.is_valid(row)) Py_RETURN_NONE;
  const auto r = static_cast<std::size_t>(row);
  switch (c.type) {
    case table::column_type::u8: return PyLong_FromUnsignedLong(c.values_as<std::uint8_t>()[r]);
    case table::column_type::u16: return PyLong_FromUnsignedLong(c.values_as<std::uint16_t>()[r]);
    case table::column_type::u32: return PyLong_FromUnsignedLong(c.values_as<std::uint32_t>()[r]);
    case table::column_type::i32: return PyLong_FromLong(c.values_as<std::int32_t>()[r]);
    case table::column_type::i64: return PyLong_FromLongLong(c.values_as<std::int64_t>()[r]);
    case table::column_type::f64: return PyFloat_FromDouble(c.values_as<double>()[r]);
    case table::column_type::date32: {
      const auto d = table::civil_from_days(c.values_as<std::int32_t>()[r]);
      if (!year_in_range(d)) return nullptr;
      return PyDate_FromDate(static_cast<int>(d.year), static_cast<int>(d.month),
                             static_cast<int>(d.day));
    }
    case table::column_type::timestamp_s: {
      const std::int64_t s = c.values_as<std::int64_t>()[r];
      // Floor division, written so that no value overflows.
      const std::int64_t days = table::day_of_seconds(s);
      const std::int64_t in_day = s % 86400 + (s % 86400 < 0 ? 86400 : 0);
      const auto d = table::civil_from_days(days);
      if (!year_in_range(d)) return nullptr;
      return PyDateTime_FromDateAndTime(
          static_cast<int>(d.year), static_cast<int>(d.month), static_cast<int>(d.day),
          static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
          static_cast<int>(in_day % 60), 0);
    }
    case table::column_type::time32_s: {
      const std::int32_t s = c.values_as<std::int32_t>()[r];
      return PyTime_FromTime(s / 3600, s / 60 % 60, s % 60, 0);
    }
    case table::column_type::utf8:
    case table::column_type::large_utf8: {
      const std::string_view s = c.text_at(row);
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    }
  }
  Py_RETURN_NONE;
}

PyObject* column_item(PyObject* self, Py_ssize_t i) noexcept {
  const table::column& c = native_column(self);
  // The interpreter has added the length to a negative index already: one
  // still negative was below -len.
  if (i < 0 || i >= static_cast<Py_ssize_t>(c.length)) {
    PyErr_SetString(PyExc_IndexError, "column index out of range");
    return nullptr;
  }
  return column_value(c, i);
}

PyObject* column_to_list(PyObject* self, PyObject*) noexcept {
  const table::column& c = native_column(self);
  py_ref list{PyList_New(static_cast<Py_ssize_t>(c.length))};
  if (!list) return nullptr;
  const bool text = table::is_text(c.type);
  PyObject* previous = nullptr;  // borrowed from the list
  for (std::int64_t i = 0; i < c.length; ++i) {
    PyObject* v;
    // Codes come in runs (one per file or security): a run shares one str.
    if (text && previous && c.is_valid(i) && c.is_valid(i - 1) && c.text_at(i) == c.text_at(i - 1)) {
      v = Py_NewRef(previous);
    } else {
      v = column_value(c, i);
      if (!v) return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    previous = v;
  }
  return list.release();
}

PyObject* column_name(PyObject* self, void*) noexcept {
  const std::string& n = native_column(self).name;
  return PyUnicode_DecodeUTF8(n.data(), static_cast<Py_ssize_t>(n.size()), "replace");
}

PyObject* column_type_label(PyObject* self, void*) noexcept {
  return PyUnicode_FromString(table::info(native_column(self).type).label);
}

PyObject* column_null_count(PyObject* self, void*) noexcept {
  return PyLong_FromLongLong(native_column(self).null_count);
}

PyObject* column_validity(PyObject* self, void*) noexcept {
  const table::column& c = native_column(self);
  if (c.null_count == 0) Py_RETURN_NONE;
  auto* col = reinterpret_cast<column_object*>(self);
  py_ref buf{new_buffer(reinterpret_cast<table_object*>(col->owner)->t, c.validity,
                        table::validity_bytes(c))};
  if (!buf) return nullptr;
  return PyMemoryView_FromObject(buf.get());
}

PyObject* column_repr(PyObject* self) noexcept {
  const table::column& c = native_column(self);
  return PyUnicode_FromFormat("<pelqo.Column '%s': %s, %lld rows, %lld nulls>", c.name.c_str(),
                              table::info(c.type).label, static_cast<long long>(c.length),
                              static_cast<long long>(c.null_count));
}

int column_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
  auto* o = reinterpret_cast<column_object*>(self);
  const table::column& c = native_column(self);
  const table::type_info ti = table::info(c.type);
  if (!ti.buffer_format) {
    PyErr_Format(PyExc_BufferError, "column '%s' holds text: it has no buffer of values",
                 c.name.c_str());
    view->obj = nullptr;
    return -1;
  }
  if (flags & PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "a table's columns are read-only");
    view->obj = nullptr;
    return -1;
  }
  view->obj = Py_NewRef(self);
  view->buf = const_cast<std::uint8_t*>(c.values.empty() ? k_no_bytes : c.values.data());
  view->len = o->shape * o->stride;
  view->readonly = 1;
  view->itemsize = o->stride;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(ti.buffer_format) : nullptr;
  view->ndim = 1;
  view->shape = (flags & PyBUF_ND) ? &o->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &o->stride : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

PyObject* column_arrow_schema(PyObject* self, PyObject*) noexcept {
  auto* o = reinterpret_cast<column_object*>(self);
  auto* s = new (std::nothrow) ArrowSchema{};
  if (!s) return PyErr_NoMemory();
  return schema_capsule(table::export_column_schema(native(o->owner), o->index, s), s);
}

PyObject* column_arrow_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
  if (!requested_schema_only(&bulk_params::column_arrow_array, args, nargs, kwnames)) {
    return nullptr;
  }
  auto* o = reinterpret_cast<column_object*>(self);
  py_ref schema{column_arrow_schema(self, nullptr)};
  if (!schema) return nullptr;
  auto* a = new (std::nothrow) ArrowArray{};
  if (!a) return PyErr_NoMemory();
  if (!table::export_column_array(reinterpret_cast<table_object*>(o->owner)->t, o->index, a)) {
    delete a;
    return PyErr_NoMemory();
  }
  py_ref array{capsule_of(a)};
  if (!array) return nullptr;
  return PyTuple_Pack(2, schema.get(), array.get());
}

PyMethodDef column_methods[] = {
    {"to_list", column_to_list, METH_NOARGS,
     "The values as Python objects (None for nulls; dates and times as datetime)."},
    {"to_numpy", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(forward<k_column_to_numpy>)),
     METH_FASTCALL | METH_KEYWORDS,
     "to_numpy($self, /)\n--\n\nA numpy array; times as datetime64 with NaT for nulls."},
    {"__arrow_c_schema__", column_arrow_schema, METH_NOARGS,
     "The column's field as an Arrow PyCapsule."},
    {"__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(column_arrow_array)),
     METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_array__($self, /, requested_schema=None)\n--\n\n"
     "The column as Arrow PyCapsules (schema, array); its buffers are shared."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef column_getset[] = {
    {"name", column_name, nullptr, "The column's name.", nullptr},
    {"type", column_type_label, nullptr, "The column's Arrow type, e.g. 'double'.", nullptr},
    {"null_count", column_null_count, nullptr, "How many rows hold no value.", nullptr},
    {"validity", column_validity, nullptr,
     "The validity bitmap (bit i set: row i holds a value), or None when there are no nulls.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot column_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(column_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(column_traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(column_repr)},
    {Py_sq_length, reinterpret_cast<void*>(column_length)},
    {Py_sq_item, reinterpret_cast<void*>(column_item)},
    {Py_tp_iter, reinterpret_cast<void*>(PySeqIter_New)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(column_getbuffer)},
    {Py_tp_methods, column_methods},
    {Py_tp_getset, column_getset},
    {Py_tp_doc, const_cast<char*>("One column of a pelqo.Table. Numeric and time columns export "
                                  "the buffer protocol (read-only), so numpy.asarray shares "
                                  "their memory.")},
    {0, nullptr}};

PyType_Spec column_spec = {"pelqo.Column", sizeof(column_object), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                               Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           column_slots};

// ---- buffer views --------------------------------------------------------

void buffer_dealloc(PyObject* self) noexcept {
  auto* o = reinterpret_cast<buffer_object*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  o->t.~table_ptr();
  tp->tp_free(self);
  Py_DECREF(tp);
}

int buffer_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
  auto* o = reinterpret_cast<buffer_object*>(self);
  return PyBuffer_FillInfo(view, self, const_cast<void*>(o->data), o->size, 1, flags);
}

PyType_Slot buffer_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(buffer_dealloc)},
                              {Py_bf_getbuffer, reinterpret_cast<void*>(buffer_getbuffer)},
                              {0, nullptr}};

PyType_Spec buffer_spec = {"pelqo._bulk.TableBuffer", sizeof(buffer_object), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                               Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           buffer_slots};

// ---- rebuilding from a pickle --------------------------------------------

// Whether the valid slots of a pickled time column hold what a reader
// makes: a calendar day of years 1 to 9999, a second of one, a second of a
// day. Null slots get the null marker, so that a plain view shows no
// garbage either.
bool times_in_domain(table::column& c) noexcept {
  std::int64_t low = 0, high = 0;
  switch (c.type) {
    case table::column_type::date32:
      low = table::days_from_civil(1, 1, 1);
      high = table::days_from_civil(9999, 12, 31);
      break;
    case table::column_type::timestamp_s:
      low = table::days_from_civil(1, 1, 1) * 86400;
      high = table::days_from_civil(9999, 12, 31) * 86400 + 86399;
      break;
    case table::column_type::time32_s:
      high = 86399;
      break;
    default:
      return true;
  }
  const auto check = [&](auto* v, auto null) {
    for (std::int64_t r = 0; r < c.length; ++r) {
      if (!c.is_valid(r)) {
        v[r] = null;
      } else if (v[r] < low || v[r] > high) {
        return false;
      }
    }
    return true;
  };
  if (c.type == table::column_type::timestamp_s) {
    return check(c.values_as<std::int64_t>(), table::k_null_time);
  }
  return check(c.values_as<std::int32_t>(),
               c.type == table::column_type::date32 ? table::k_null_date : table::k_null_clock);
}

// Copies a bytes-like object of exactly `want` bytes into `out`.
bool take_bytes(PyObject* obj, std::size_t want, table::buffer& out, const char* what) {
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) != 0) return false;
  const bool fits = static_cast<std::size_t>(view.len) == want;
  if (fits) {
    if (!out.allocate(want)) {
      PyBuffer_Release(&view);
      PyErr_NoMemory();
      return false;
    }
    if (want > 0) std::memcpy(out.data(), view.buf, want);
  } else {
    PyErr_Format(PyExc_ValueError, "pickled table: the %s buffer has %zd bytes, not %zu", what,
                 view.len, want);
  }
  PyBuffer_Release(&view);
  return fits;
}

}  // namespace

PyObject* wrap_table(table::table&& t, PyObject* failures) noexcept {
  try {
    py_ref names{PyTuple_New(static_cast<Py_ssize_t>(t.columns.size()))};
    if (!names) return nullptr;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      const std::string& n = t.columns[i].name;
      PyObject* s = PyUnicode_DecodeUTF8(n.data(), static_cast<Py_ssize_t>(n.size()), "replace");
      if (!s) return nullptr;
      PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), s);
    }
    auto shared = std::make_shared<const table::table>(std::move(t));
    PyTypeObject* type = type_of(&bulk_state::table_type);
    if (!type) return nullptr;
    auto* o = PyObject_GC_New(table_object, type);
    if (!o) return nullptr;
    new (&o->t) table_ptr(std::move(shared));
    o->names = names.release();
    o->failures = Py_NewRef(failures ? failures : Py_None);
    PyObject_GC_Track(o);
    return reinterpret_cast<PyObject*>(o);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* py_rebuild_table(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!bind_bulk(call, &bulk_params::rebuild, argv, nargs, kwnames)) return nullptr;
    PyObject* const* args = call.slots;
    if (!PyTuple_Check(args[1]) || !PyTuple_Check(args[2]) ||
        PyTuple_GET_SIZE(args[1]) != PyTuple_GET_SIZE(args[2])) {
      PyErr_SetString(PyExc_TypeError, "_rebuild(rows, specs, buffers, failures)");
      return nullptr;
    }
    const long long rows = PyLong_AsLongLong(args[0]);
    if (rows == -1 && PyErr_Occurred()) return nullptr;
    if (rows < 0) {
      PyErr_SetString(PyExc_ValueError, "pickled table: negative row count");
      return nullptr;
    }
    table::table t;
    t.rows = rows;
    const auto n = static_cast<std::size_t>(rows);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args[1]); ++i) {
      PyObject* described[3];  // name, type, null count
      PyObject* buffers[3];  // values, text, validity
      long long type = 0, nulls = 0;
      if (!unpack(PyTuple_GET_ITEM(args[1], i), 3, "a column's description", described) ||
          !unpack(PyTuple_GET_ITEM(args[2], i), 3, "a column's buffers", buffers) ||
          !to_int_in(described[1], "a column's type", 0, k_no_limit, type) ||
          !to_int_in(described[2], "a column's null count", 0, k_no_limit, nulls)) {
        return nullptr;
      }
      PyObject* name_obj = described[0];
      PyObject *values = buffers[0], *text = buffers[1], *validity = buffers[2];
      // A name is text: bytes, or a str that is no UTF-8 (lone
      // surrogates), is refused.
      Py_ssize_t name_len = 0;
      const char* name =
          PyUnicode_Check(name_obj) ? PyUnicode_AsUTF8AndSize(name_obj, &name_len) : nullptr;
      if (!name) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "pickled table: a column name is not UTF-8 text");
        return nullptr;
      }
      if (type > static_cast<long long>(table::column_type::large_utf8) || nulls > rows) {
        PyErr_SetString(PyExc_ValueError, "pickled table: bad column description");
        return nullptr;
      }
      table::column c;
      c.name.assign(name, static_cast<std::size_t>(name_len));
      c.type = static_cast<table::column_type>(type);
      c.length = rows;
      c.null_count = nulls;
      const std::size_t width = table::info(c.type).width;
      // Far beyond any memory, and so beyond any buffer that can match.
      if (n >= static_cast<std::size_t>(PY_SSIZE_T_MAX) / width) {
        PyErr_SetString(PyExc_ValueError, "pickled table: row count out of range");
        return nullptr;
      }
      if (!take_bytes(values, table::values_bytes(c), c.values, "values")) return nullptr;
      if (table::is_text(c.type)) {
        Py_buffer view;
        if (PyObject_GetBuffer(text, &view, PyBUF_SIMPLE) != 0) return nullptr;
        const auto size = static_cast<std::size_t>(view.len);
        PyBuffer_Release(&view);
        if (!take_bytes(text, size, c.text, "text")) return nullptr;
        if (!table::text_is_sound(c) || table::text_bytes(c) != size) {
          PyErr_SetString(PyExc_ValueError,
                          "pickled table: text offsets out of order or text not UTF-8");
          return nullptr;
        }
      }
      if (nulls > 0) {
        if (!take_bytes(validity, table::validity_bytes(c), c.validity, "validity")) return nullptr;
        if (table::count_nulls(c) != nulls) {
          PyErr_SetString(PyExc_ValueError,
                          "pickled table: the null count disagrees with the validity bitmap");
          return nullptr;
        }
      }
      if (!times_in_domain(c)) {
        PyErr_Format(PyExc_ValueError, "pickled table: column '%s' holds a time out of range",
                     c.name.c_str());
        return nullptr;
      }
      t.columns.push_back(std::move(c));
    }
    return wrap_table(std::move(t), args[3] == Py_None ? nullptr : args[3]);
  });
}

std::shared_ptr<const table::table> native_table(PyObject* obj) noexcept {
  PyTypeObject* type = type_of(&bulk_state::table_type);
  if (!type) {
    PyErr_Clear();  // then it is no pelqo.Table either
    return {};
  }
  if (!PyObject_TypeCheck(obj, type)) return {};
  return reinterpret_cast<table_object*>(obj)->t;
}

PyObject* py_share_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!bind_bulk(call, &bulk_params::share_rows, args, nargs, kwnames)) return nullptr;
    PyTypeObject* type = type_of(&bulk_state::table_type);
    if (!type) return nullptr;
    if (!PyObject_TypeCheck(call.slots[0], type)) {
      PyErr_SetString(PyExc_TypeError, "table must be a pelqo.Table");
      return nullptr;
    }
    auto* o = reinterpret_cast<table_object*>(call.slots[0]);
    const table::table& t = *o->t;
    long long begin = 0, count = 0;
    std::vector<std::size_t> columns;
    if (!call.integer(2, 0, t.rows, begin) || !call.integer(3, 0, t.rows - begin, count) ||
        !to_columns(call.slots[1], t.columns.size(), columns)) {
      return nullptr;
    }
    auto shared = table::share_rows(o->t, columns, begin, count);
    if (!shared) return raise_engine_error(shared.error());
    return wrap_table(std::move(shared).value(), o->failures);
  });
}

bool ready_table_types(PyObject* module) noexcept {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) return false;
  // The state holds a reference to each (its traverse and clear see them).
  auto* s = static_cast<bulk_state*>(PyModule_GetState(module));
  const std::pair<PyTypeObject* bulk_state::*, PyType_Spec*> types[] = {
      {&bulk_state::table_type, &table_spec},
      {&bulk_state::column_type, &column_spec},
      {&bulk_state::buffer_type, &buffer_spec},
  };
  for (const auto& [slot, definition] : types) {
    s->*slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(definition));
    if (!(s->*slot)) return false;
  }
  return PyModule_AddObjectRef(module, "Table", reinterpret_cast<PyObject*>(s->table_type)) == 0 &&
         PyModule_AddObjectRef(module, "Column", reinterpret_cast<PyObject*>(s->column_type)) == 0;
}

}  // namespace pelqo::module
