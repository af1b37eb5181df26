// pelqo._bulk.ConnectionPool: the native half of pelqo.Pool. pelqo/pool.py
// checks and converts the arguments; this type owns the connections, runs
// the download workers with the interpreter lock released and wraps their
// results into one pelqo.Table.
#pragma once

#include "module/py_ref.hpp"

namespace pelqo::module {

// Adds the type to the module; called once by its initialisation.
bool ready_pool_type(PyObject* module) noexcept;

}  // namespace pelqo::module
