// Placeholder: replaced when this group of calls is built.
#include "module/entries.hpp"

namespace pelqo::py {

PyObject* py_ping_servers(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
  PyErr_SetString(PyExc_NotImplementedError, "py_ping_servers");
  return nullptr;
}

}  // namespace pelqo::py
