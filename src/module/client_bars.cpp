// Placeholder: replaced when this group of calls is built.
#include "module/entries.hpp"

namespace pelqo::py {

PyObject* py_get_security_bars(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
  PyErr_SetString(PyExc_NotImplementedError, "py_get_security_bars");
  return nullptr;
}

}  // namespace pelqo::py
