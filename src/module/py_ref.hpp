// Move-only owner of one strong reference. New references are stolen by
// default; borrowing is spelled out with py_ref::borrow.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace pelqo::module {

class py_ref {
 public:
  py_ref() noexcept = default;
  explicit py_ref(PyObject* owned) noexcept : p_(owned) {}
  static py_ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return py_ref(p);
  }
  py_ref(py_ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  py_ref& operator=(py_ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  py_ref(const py_ref&) = delete;
  py_ref& operator=(const py_ref&) = delete;
  ~py_ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference on (to a SET_ITEM or as a return value).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace pelqo::module
