// pelqo._bulk: the bulk layer's native half (tables, folder reads, the
// connection pool). Built from the same core library as pelqo._core; the
// bulk layer's names live here, so that pelqo._core's fixed surface needs
// none.
#include "module/bulk/entries.hpp"
#include "module/bulk/pool_object.hpp"
#include "module/bulk/state.hpp"
#include "module/bulk/table_object.hpp"
#include "module/raise.hpp"
#include "module/shared.hpp"
#include "protocol/quotes.hpp"

namespace pelqo::module {

namespace {

PyMethodDef bulk_methods[] = {
    {"read_bar_files", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_read_bar_files)),
     METH_FASTCALL,
     "read_bar_files(paths, kind, price_coeff, vol_coeff, threads, markets, codes)\n--\n\n"
     "Reads planned bar files into one Table (pelqo.read_bars plans)."},
    {"gather_batches", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_gather_batches)),
     METH_FASTCALL,
     "gather_batches(batches, ranges, lend=True, /)\n--\n\n"
     "Rows of Arrow record batches of one schema as one Table: every row in order\n"
     "(ranges None) or the int64 triples (batch, start, stop) of ranges. Rows that\n"
     "are one run of one batch are lent in place (the Table holds the batch) unless\n"
     "lend is false; others are copied."},
    {"adjust_bars", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_adjust_bars)),
     METH_FASTCALL,
     "adjust_bars(bars, events, forward, method, anchor_day, threads, failures=None)\n--\n\n"
     "Adjusted bars as a new Table (pelqo.adjust)."},
    {"adjustment_factors",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_adjustment_factors)), METH_FASTCALL,
     "adjustment_factors(events, bars)\n--\n\n"
     "One row per applied ex-rights event (pelqo.adjust_factors)."},
    {"_write_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_write_text)),
     METH_FASTCALL,
     "_write_text(table, format, columns, names, out)\n--\n\n"
     "Writes a Table as CSV or JSON to a file descriptor or a binary file object."},
    {"_share_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_share_rows)),
     METH_FASTCALL, "A Table sharing some columns and rows of another (head, tail, select)."},
    {"_rebuild", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_rebuild_table)),
     METH_FASTCALL, "Rebuilds a pickled Table."},
    {nullptr, nullptr, 0, nullptr}};

bulk_state* state_of(PyObject* module) noexcept {
  return static_cast<bulk_state*>(PyModule_GetState(module));
}

int bulk_traverse(PyObject* module, visitproc visit, void* arg) {
  bulk_state* s = state_of(module);
  Py_VISIT(s->table_module);
  Py_VISIT(s->failure_type);
  Py_VISIT(s->rebuild);
  return 0;
}

int bulk_clear(PyObject* module) {
  bulk_state* s = state_of(module);
  Py_CLEAR(s->table_module);
  Py_CLEAR(s->failure_type);
  Py_CLEAR(s->rebuild);
  return 0;
}

void bulk_free(void* module) { bulk_clear(static_cast<PyObject*>(module)); }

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
PyObject* rebuild_function() noexcept {
  return looked_up(&bulk_state::rebuild, "pelqo._bulk", "_rebuild");
}

}  // namespace pelqo::module

PyMODINIT_FUNC PyInit__bulk() {
  using namespace pelqo::module;
  // PanicException is pelqo._core's class, one per process.
  if (!import_native_api()) return nullptr;
  py_ref m{PyModule_Create(&bulk_module)};
  if (!m) return nullptr;
  if (!ready_table_types(m.get())) return nullptr;
  if (!ready_pool_type(m.get())) return nullptr;
  // Named here, not in pelqo._core (whose attributes are fixed), so that the
  // package reaches the class without searching for it.
  if (PyModule_AddObjectRef(m.get(), "PanicException", shared_objects().panic_exception) < 0) {
    return nullptr;
  }
  // Limits that pelqo/pool.py checks before the call, read from here.
  if (PyModule_AddIntConstant(m.get(), "MAX_QUOTE_BATCH",
                              static_cast<long>(pelqo::protocol::k_max_quote_entries)) < 0) {
    return nullptr;
  }
  return m.release();
}
