// pelqo.Table and pelqo.Column: Python faces of a native table. The Python
// object holds the table through a shared pointer, so Arrow consumers and
// buffer views keep the storage alive after the object is gone, and releasing
// them needs no interpreter lock.
#pragma once

#include <memory>

#include "module/py_ref.hpp"
#include "table/table.hpp"

namespace pelqo::module {

// A new pelqo.Table owning `t`, or nullptr with an exception set. `failures`
// (borrowed; may be nullptr) becomes the table's `failures` attribute.
// Call with the interpreter lock held.
PyObject* wrap_table(table::table&& t, PyObject* failures = nullptr) noexcept;

// The native table of a pelqo.Table, or an empty pointer (no exception set)
// for any other object.
std::shared_ptr<const table::table> native_table(PyObject* obj) noexcept;

// The types, made ready once by the module's initialisation.
bool ready_table_types(PyObject* module) noexcept;

// _share_rows(table, columns, begin, count): a Table of the columns (a tuple
// of indices) and rows [begin, begin + count) sharing `table`'s buffers.
PyObject* py_share_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept;

// _rebuild(rows, specs, buffers, failures): the other half of pickling.
PyObject* py_rebuild_table(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept;

}  // namespace pelqo::module
