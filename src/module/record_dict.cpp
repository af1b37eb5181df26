#include "module/record_dict.hpp"

namespace pelqo::py {

bool dict_shape::make(std::span<const proto::field_desc> fields) noexcept {
  std::vector<py_ref> keys;
  keys.reserve(fields.size());
  py_ref tmpl{PyDict_New()};
  if (!tmpl) return false;
  for (const auto& f : fields) {
    py_ref key{PyUnicode_FromStringAndSize(f.name.data(), static_cast<Py_ssize_t>(f.name.size()))};
    if (!key) return false;
    PyObject* k = key.release();
    PyUnicode_InternInPlace(&k);
    keys.emplace_back(k);
    if (PyDict_SetItem(tmpl.get(), k, Py_None) < 0) return false;
  }
  keys_ = std::move(keys);
  template_ = std::move(tmpl);
  return true;
}

}  // namespace pelqo::py
