// pelqo._bulk: the bulk layer's native half (tables, folder reads, the
// connection pool). Built from the same core library as pelqo._core; the
// bulk layer's names live here, so that pelqo._core's fixed surface needs
// none.
#include <initializer_list>
#include <limits>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "module/bulk/args.hpp"
#include "module/bulk/entries.hpp"
#include "module/bulk/pool_object.hpp"
#include "module/bulk/state.hpp"
#include "module/bulk/table_object.hpp"
#include "module/raise.hpp"
#include "module/shared.hpp"
#include "pool/download_pool.hpp"
#include "protocol/quotes.hpp"
#include "table/security_columns.hpp"

namespace pelqo::module {

namespace {

// A str's UTF-8 (NUL-terminated, valid while the str lives); nullptr with
// TypeError "{what} must be a str" for anything else.
const char* text_of(PyObject* o, const char* what) noexcept {
  if (PyUnicode_Check(o)) return PyUnicode_AsUTF8(o);
  PyErr_Format(PyExc_TypeError, "%s must be a str", what);
  return nullptr;
}

// _integer(value, name, low, high=None): the bulk layer's integer rule for
// the arguments its Python code takes itself, so that they read as the
// native ones do.
PyObject* py_integer(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!bind_bulk(call, &bulk_params::integer, args, nargs, kwnames)) return nullptr;
    const char* name = text_of(call.slots[1], "name");
    long long low = 0, high = k_no_limit, v = 0;
    if (!name || !call.integer(2, -k_no_limit, k_no_limit, low) ||
        (call.given(3) && !call.integer(3, -k_no_limit, k_no_limit, high)) ||
        !to_int_in(call.slots[0], name, low, high, v)) {
      return nullptr;
    }
    return PyLong_FromLongLong(v);
  });
}

// _choice(value, name, choices): value when it is one of the str of the
// tuple `choices`, with the message of the native choices otherwise.
PyObject* py_choice(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!bind_bulk(call, &bulk_params::choice, args, nargs, kwnames)) return nullptr;
    const char* name = text_of(call.slots[1], "name");
    if (!name) return nullptr;
    PyObject* listed = call.slots[2];
    if (!PyTuple_Check(listed)) {
      PyErr_SetString(PyExc_TypeError, "choices must be a tuple");
      return nullptr;
    }
    std::vector<const char*> choices;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(listed); ++i) {
      const char* choice = text_of(PyTuple_GET_ITEM(listed, i), "a choice");
      if (!choice) return nullptr;
      choices.push_back(choice);
    }
    std::size_t at = 0;
    if (!to_choice(call.slots[0], name, choices, at)) return nullptr;
    return Py_NewRef(call.slots[0]);
  });
}

PyMethodDef bulk_methods[] = {
    {"read_bar_files", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_read_bar_files)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_bar_files(paths, kind, price_coeff, vol_coeff, threads, markets, codes, "
     "time_range=None, columns=None, collect=False)\n--\n\n"
     "Reads planned bar files into one Table (pelqo.read_bars plans)."},
    {"gather_batches", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_gather_batches)),
     METH_FASTCALL | METH_KEYWORDS,
     "gather_batches(batches, ranges, lend=True)\n--\n\n"
     "Rows of Arrow record batches of one schema as one Table: every row in order\n"
     "(ranges None) or the int64 triples (batch, start, stop) of ranges. Rows that\n"
     "are one run of one batch are lent in place (the Table holds the batch) unless\n"
     "lend is false; others are copied."},
    {"adjust_bars", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_adjust_bars)),
     METH_FASTCALL | METH_KEYWORDS,
     "adjust_bars(bars, events, forward, method, anchor_day, threads, failures=None)\n--\n\n"
     "Adjusted bars as a new Table (pelqo.adjust)."},
    {"adjustment_factors",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_adjustment_factors)), METH_FASTCALL | METH_KEYWORDS,
     "adjustment_factors(events, bars)\n--\n\n"
     "One row per applied ex-rights event (pelqo.adjust_factors)."},
    {"_write_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_write_text)),
     METH_FASTCALL | METH_KEYWORDS,
     "_write_text(table, format, columns, names, out)\n--\n\n"
     "Writes a Table as CSV or JSON to a file descriptor or a binary file object."},
    {"_share_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_share_rows)),
     METH_FASTCALL | METH_KEYWORDS, "A Table sharing some columns and rows of another (head, tail, select)."},
    {"_rebuild", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_rebuild_table)),
     METH_FASTCALL | METH_KEYWORDS, "Rebuilds a pickled Table."},
    {"_integer", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_integer)),
     METH_FASTCALL | METH_KEYWORDS,
     "_integer(value, name, low, high=None)\n--\n\n"
     "value as an int in low..high (no upper end when high is None), with the\n"
     "messages of the native arguments."},
    {"_choice", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_choice)),
     METH_FASTCALL | METH_KEYWORDS,
     "_choice(value, name, choices)\n--\n\n"
     "value when it is one of the str of choices, with the messages of the native\n"
     "arguments."},
    {nullptr, nullptr, 0, nullptr}};

bulk_state* state_of(PyObject* module) noexcept {
  return static_cast<bulk_state*>(PyModule_GetState(module));
}

int bulk_traverse(PyObject* module, visitproc visit, void* arg) {
  bulk_state* s = state_of(module);
  Py_VISIT(s->table_module);
  Py_VISIT(s->failure_type);
  Py_VISIT(s->file_failure_type);
  Py_VISIT(s->rebuild);
  return 0;
}

int bulk_clear(PyObject* module) {
  bulk_state* s = state_of(module);
  Py_CLEAR(s->table_module);
  Py_CLEAR(s->failure_type);
  Py_CLEAR(s->file_failure_type);
  Py_CLEAR(s->rebuild);
  return 0;
}

void bulk_free(void* module) {
  bulk_clear(static_cast<PyObject*>(module));
  bulk_state* s = state_of(static_cast<PyObject*>(module));
  delete s->params;
  s->params = nullptr;
}

// Every function's and method's parameters; false with an exception set.
bool make_params(bulk_params& p) {
  struct row {
    parameters bulk_params::*slot;
    const char* full_name;
    std::initializer_list<const char*> names;
    std::size_t required;
  };
  const row rows[] = {
      {&bulk_params::read_bar_files, "read_bar_files()",
       {"paths", "kind", "price_coeff", "vol_coeff", "threads", "markets", "codes", "time_range",
        "columns", "collect"},
       7},
      {&bulk_params::gather_batches, "gather_batches()", {"batches", "ranges", "lend"}, 2},
      {&bulk_params::adjust_bars, "adjust_bars()",
       {"bars", "events", "forward", "method", "anchor_day", "threads", "failures"}, 6},
      {&bulk_params::adjustment_factors, "adjustment_factors()", {"events", "bars"}, 2},
      {&bulk_params::write_text, "_write_text()", {"table", "format", "columns", "names", "out"}, 5},
      {&bulk_params::share_rows, "_share_rows()", {"table", "columns", "begin", "count"}, 4},
      {&bulk_params::rebuild, "_rebuild()", {"rows", "specs", "buffers", "failures"}, 4},
      {&bulk_params::integer, "_integer()", {"value", "name", "low", "high"}, 3},
      {&bulk_params::choice, "_choice()", {"value", "name", "choices"}, 3},
      {&bulk_params::table_arrow_stream, "Table.__arrow_c_stream__()", {"requested_schema"}, 0},
      {&bulk_params::column_arrow_array, "Column.__arrow_c_array__()", {"requested_schema"}, 0},
      {&bulk_params::pool_new, "ConnectionPool()", {"servers", "connections", "retries"}, 3},
      {&bulk_params::pool_bars, "ConnectionPool.bars()",
       {"markets", "codes", "category", "offset", "count", "page", "starts", "end", "progress"}, 9},
      {&bulk_params::pool_transactions, "ConnectionPool.transactions()",
       {"markets", "codes", "start", "count", "page", "progress"}, 6},
      {&bulk_params::pool_quotes, "ConnectionPool.quotes()",
       {"markets", "codes", "batch", "progress"}, 4},
      {&bulk_params::pool_xdxr, "ConnectionPool.xdxr()", {"markets", "codes", "progress"}, 3},
      {&bulk_params::pool_finance, "ConnectionPool.finance()", {"markets", "codes", "progress"}, 3},
      {&bulk_params::pool_cancel, "ConnectionPool.cancel()", {"thread_id"}, 1},
  };
  for (const row& r : rows) {
    if (!(p.*r.slot).make(r.full_name, std::span(r.names.begin(), r.names.size()), r.required)) {
      return false;
    }
  }
  return true;
}

// The state of this interpreter's module; nullptr with an exception set.
bulk_state* state() noexcept {
  PyObject* module = PyState_FindModule(&bulk_module);  // borrowed
  if (!module) {
    PyErr_SetString(PyExc_RuntimeError, "pelqo._bulk is not initialised");
    return nullptr;
  }
  return state_of(module);
}

// `slot`, filled on first need with `module`.`name`.
PyObject* looked_up(PyObject* bulk_state::*slot, const char* module, const char* name) noexcept {
  bulk_state* s = state();
  if (!s) return nullptr;
  if (!(s->*slot)) {
    py_ref m{PyImport_ImportModule(module)};
    if (!m) return nullptr;
    if (!name) {
      s->*slot = m.release();
    } else {
      s->*slot = PyObject_GetAttrString(m.get(), name);
    }
  }
  return s->*slot;
}

}  // namespace

PyModuleDef bulk_module = {PyModuleDef_HEAD_INIT,
                           "pelqo._bulk",
                           "Columnar tables and bulk reads (the native half of pelqo.Table).",
                           sizeof(bulk_state),
                           bulk_methods,
                           nullptr,
                           bulk_traverse,
                           bulk_clear,
                           bulk_free};

PyObject* table_helpers() noexcept {
  return looked_up(&bulk_state::table_module, "pelqo.table", nullptr);
}
PyObject* failure_type() noexcept {
  return looked_up(&bulk_state::failure_type, "pelqo.pool", "Failure");
}
PyObject* file_failure_type() noexcept {
  return looked_up(&bulk_state::file_failure_type, "pelqo.table", "FileFailure");
}
PyObject* rebuild_function() noexcept {
  return looked_up(&bulk_state::rebuild, "pelqo._bulk", "_rebuild");
}

const bulk_params* bulk_parameters() noexcept {
  bulk_state* s = state();
  return s ? s->params : nullptr;
}

}  // namespace pelqo::module

PyMODINIT_FUNC PyInit__bulk() {
  using namespace pelqo::module;
  // PanicException is pelqo._core's class, one per process.
  if (!import_native_api()) return nullptr;
  py_ref m{PyModule_Create(&bulk_module)};
  if (!m) return nullptr;
  bulk_state* s = static_cast<bulk_state*>(PyModule_GetState(m.get()));
  try {
    s->params = new bulk_params;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (!make_params(*s->params)) return nullptr;
  if (!ready_table_types(m.get())) return nullptr;
  if (!ready_pool_type(m.get())) return nullptr;
  // Named here, not in pelqo._core (whose attributes are fixed), so that the
  // package reaches the class without searching for it.
  if (PyModule_AddObjectRef(m.get(), "PanicException", shared_objects().panic_exception) < 0) {
    return nullptr;
  }
  // The limits the package's Python code needs, defined here once.
  const std::pair<const char*, long> limits[] = {
      {"MAX_MARKET", k_max_market},
      {"MAX_CATEGORY", k_max_category},
      {"MAX_PORT", k_max_port},
      {"MAX_QUOTE_BATCH", static_cast<long>(pelqo::protocol::k_max_quote_entries)},
  };
  for (const auto& [name, value] : limits) {
    if (PyModule_AddIntConstant(m.get(), name, value) < 0) return nullptr;
  }
  return m.release();
}
