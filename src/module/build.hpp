// Result building pieces: the list of records collected while a body is
// decoded and created once with its final length, and str makers.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "module/py_ref.hpp"

namespace pelqo::module {

// Sets d[key] = value, taking ownership of `value` (a new reference or
// nullptr after a failed constructor). False with an exception set.
inline bool put(PyObject* d, PyObject* key, PyObject* value) noexcept {
  if (!value) return false;
  const int rc = PyDict_SetItem(d, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// Dicts collected in decode order; the list is made at the end.
class record_list {
 public:
  void reserve(std::size_t n) { items_.reserve(n); }
  void push(py_ref d) { items_.push_back(std::move(d)); }
  // The list of every pushed item, in order; nullptr with an exception set.
  PyObject* finish() noexcept;

 private:
  std::vector<py_ref> items_;
};

// str of ASCII text the system made itself (digits, separators, codes).
// An empty view may have no data pointer, which memcpy must not be given.
inline PyObject* ascii_str(const char* s, std::size_t n) noexcept {
  PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (o && n != 0) std::memcpy(PyUnicode_1BYTE_DATA(o), s, n);
  return o;
}

// str from UTF-8 the system produced itself (always valid).
inline PyObject* str_from_utf8(const char* s, std::size_t n) noexcept {
  return PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), nullptr);
}

}  // namespace pelqo::module
