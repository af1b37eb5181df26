// The module state of pelqo._bulk: the parameters of its functions and
// methods, made in module initialisation, and the Python objects its code
// calls, looked up once, on first need (the Python modules that hold them
// import this one, so they cannot be looked up at its initialisation).
#pragma once

#include "module/binder.hpp"
#include "module/py_ref.hpp"

namespace pelqo::module {

// What the binder needs of every function and method of the module.
struct bulk_params {
  parameters read_bar_files, gather_batches, adjust_bars, adjustment_factors, write_text,
      share_rows, rebuild, integer, choice, table_arrow_stream, column_arrow_array;
  parameters pool_new, pool_bars, pool_transactions, pool_quotes, pool_xdxr, pool_finance,
      pool_cancel;
};

struct bulk_state {
  PyObject* table_module;  // pelqo.table, whose functions convert and show tables
  PyObject* failure_type;  // pelqo.pool.Failure
  PyObject* file_failure_type;  // pelqo.table.FileFailure
  PyObject* rebuild;       // pelqo._bulk._rebuild, for pickles
  bulk_params* params;
};

// The state's slots, in the module object: m_size, traverse and clear.
extern PyModuleDef bulk_module;

// Borrowed references; nullptr with an exception set.
PyObject* table_helpers() noexcept;
PyObject* failure_type() noexcept;
PyObject* file_failure_type() noexcept;
PyObject* rebuild_function() noexcept;

// The parameters, made by module initialisation; nullptr with an exception
// set when this interpreter has no pelqo._bulk.
const bulk_params* bulk_parameters() noexcept;

}  // namespace pelqo::module
