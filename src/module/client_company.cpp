// Placeholder: replaced when this group of calls is built.
#include "module/entries.hpp"

namespace pelqo::py {

PyObject* py_get_company_info_category(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
  PyErr_SetString(PyExc_NotImplementedError, "py_get_company_info_category");
  return nullptr;
}

PyObject* py_get_company_info_content(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
  PyErr_SetString(PyExc_NotImplementedError, "py_get_company_info_content");
  return nullptr;
}

}  // namespace pelqo::py
