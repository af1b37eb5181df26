#include "module/build.hpp"

namespace pelqo::module {

PyObject* record_list::finish() noexcept {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items_.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items_[i].release());
  }
  items_.clear();
  return list;
}

}  // namespace pelqo::module
