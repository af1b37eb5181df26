// Placeholder: replaced when this group of calls is built.
#include "module/entries.hpp"

namespace pelqo::py {

PyObject* py_read_daily_bars(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
  PyErr_SetString(PyExc_NotImplementedError, "py_read_daily_bars");
  return nullptr;
}

PyObject* py_read_minute_bars(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
  PyErr_SetString(PyExc_NotImplementedError, "py_read_minute_bars");
  return nullptr;
}

}  // namespace pelqo::py
