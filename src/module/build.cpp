#include "module/build.hpp"

namespace pelqo::py {

bool record_keys::ready(std::initializer_list<const char*> names) noexcept {
  if (!keys_.empty()) return true;
  std::vector<PyObject*> keys;
  keys.reserve(names.size());
  for (const char* name : names) {
    PyObject* key = PyUnicode_InternFromString(name);
    if (!key) {
      for (PyObject* k : keys) Py_DECREF(k);
      return false;
    }
    keys.push_back(key);
  }
  keys_ = std::move(keys);
  return true;
}

PyObject* record_list::finish() noexcept {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items_.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items_[i].release());
  }
  items_.clear();
  return list;
}

}  // namespace pelqo::py
