#include "module/core/call.hpp"

namespace pelqo::py {

bool method_call::take(PyObject* self) noexcept {
  PyTypeObject* type = zel_client_type();
  if (!type) return false;
  if (!self || !PyObject_TypeCheck(self, type)) {
    raise_cast_failure(self ? self : Py_None, "ZelClient");
    return false;
  }
  auto* client = reinterpret_cast<zel_client*>(self);
  Py_ssize_t expected = 0;
  if (!client->borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  client_ = client;
  return true;
}

bool method_call::begin(arg_spec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  return bind_args(spec, args, nargs, kwnames) && take(self);
}

bool method_call::begin_noargs(PyObject* self) noexcept { return take(self); }

int method_call::require_connection() const noexcept {
  if (client_->connection < 0) {
    PyErr_SetString(PyExc_ConnectionError, "Not connected");
    return -1;
  }
  return client_->connection;
}

}  // namespace pelqo::py
