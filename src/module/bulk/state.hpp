// The module state of pelqo._bulk: the Python objects its code calls,
// looked up once, on first need (the Python modules that hold them import
// this one, so they cannot be looked up at its initialisation).
#pragma once

#include "module/py_ref.hpp"

namespace pelqo::module {

struct bulk_state {
  PyObject* table_module;  // pelqo.table, whose functions convert and show tables
  PyObject* failure_type;  // pelqo.pool.Failure
  PyObject* rebuild;       // pelqo._bulk._rebuild, for pickles
};

// The state's slots, in the module object: m_size, traverse and clear.
extern PyModuleDef bulk_module;

// Borrowed references; nullptr with an exception set.
PyObject* table_helpers() noexcept;
PyObject* failure_type() noexcept;
PyObject* rebuild_function() noexcept;

}  // namespace pelqo::module
