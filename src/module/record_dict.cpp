#include "module/record_dict.hpp"

namespace pelqo::module {

namespace {

PyObject* interned(std::string_view name) noexcept {
  PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (key) PyUnicode_InternInPlace(&key);
  return key;
}

}  // namespace

bool dict_shape::make(std::span<const protocol::field_desc> fields,
                      std::span<const char* const> leading,
                      std::span<const protocol::field_set> variants) {
  leading_ = leading.size();
  for (const char* name : leading) {
    keys_.emplace_back(interned(name));
    if (!keys_.back()) return false;
  }
  for (const auto& f : fields) {
    keys_.emplace_back(interned(f.name));
    if (!keys_.back()) return false;
  }
  for (const protocol::field_set present : variants) {
    py_ref d{PyDict_New()};
    if (!d) return false;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      const bool own = i >= leading_;
      if (own && !(present >> (i - leading_) & 1u)) continue;
      if (PyDict_SetItem(d.get(), keys_[i].get(), Py_None) < 0) return false;
    }
    templates_.push_back(std::move(d));
  }
  return true;
}

bool dict_shape::make_names(std::span<const std::string_view> names) {
  for (const auto name : names) {
    names_.emplace_back(str_from_utf8(name.data(), name.size()));
    if (!names_.back()) return false;
  }
  return true;
}

}  // namespace pelqo::module
