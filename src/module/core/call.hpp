// Steps 1-4 of the call protocol, shared by every entry point: bind, check
// the receiver, take the exclusive borrow, convert in parameter order.
#pragma once

#include <atomic>
#include <cstdint>

#include "module/binder.hpp"
#include "module/convert.hpp"
#include "module/py_ref.hpp"

namespace pelqo::py {

// The ZelClient instance: the connection slot (-1 when absent) and the
// exclusive borrow flag (0 free, -1 taken). Nothing else.
struct zel_client {
  PyObject_HEAD
  int connection;
  std::atomic<Py_ssize_t> borrow;
};

// The class object, made ready on first need; nullptr with an exception set.
PyTypeObject* zel_client_type() noexcept;

// Bound arguments of one module-function call.
class call_args {
 public:
  PyObject* slots[k_max_params] = {};

  bool bind_args(arg_spec& spec, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) noexcept {
    spec_ = &spec;
    return bind(spec, args, nargs, kwnames, slots);
  }

  // Converts slot i with `fn`, wrapping a TypeError under the parameter name.
  template <class T>
  bool arg(int i, bool (*fn)(PyObject*, T&), T& out) {
    if (fn(slots[i], out)) return true;
    wrap_type_error(spec_->names[i]);
    return false;
  }
  const arg_spec& spec() const noexcept { return *spec_; }

 private:
  arg_spec* spec_ = nullptr;
};

// A ZelClient method call: binds, checks the receiver and holds the borrow
// until it goes out of scope, on every path.
class method_call : public call_args {
 public:
  method_call() = default;
  method_call(const method_call&) = delete;
  method_call& operator=(const method_call&) = delete;
  ~method_call() {
    if (client_) client_->borrow.store(0, std::memory_order_release);
  }

  bool begin(arg_spec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
             PyObject* kwnames) noexcept;
  // Steps 2-3 only, for the no-argument methods.
  bool begin_noargs(PyObject* self) noexcept;

  zel_client* client() const noexcept { return client_; }
  // The connection's descriptor, or -1 with ConnectionError "Not connected".
  int require_connection() const noexcept;

 private:
  bool take(PyObject* self) noexcept;
  zel_client* client_ = nullptr;
};

}  // namespace pelqo::py
