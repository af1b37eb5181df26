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

bool method_call::begin(const parameters& params, PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return bind_args(params, args, nargs, kwnames) && take(self);
}

bool method_call::begin_noargs(PyObject* self) noexcept { return take(self); }

bool method_call::require_connection() const noexcept {
  if (!client_->connection.valid()) {
    PyErr_SetString(PyExc_ConnectionError, "Not connected");
    return false;
  }
  return true;
}

std::optional<net::body_bytes> method_call::exchange(std::span<const std::uint8_t> packet) {
  auto body = net::exchange(client_->connection.get(), packet);
  if (!body) {
    raise_engine_error(body.error());
    return std::nullopt;
  }
  return std::move(body).value();
}

}  // namespace pelqo::py
