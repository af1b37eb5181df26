// The call path every ZelClient method takes: bind the arguments, check the
// receiver and take its exclusive borrow, convert, check the connection,
// exchange, build the result. request_entry<Request> runs it for every
// request row (requests.hpp); connect and disconnect use its first steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "module/binder.hpp"
#include "module/convert.hpp"
#include "module/core/answers.hpp"
#include "module/core/state.hpp"
#include "module/py_ref.hpp"
#include "module/raise.hpp"
#include "network/connection.hpp"
#include "network/socket_fd.hpp"
#include "protocol/request.hpp"

namespace pelqo::module {

// The ZelClient instance: the connection (empty when absent) and the
// exclusive borrow flag (0 free, -1 taken), with who took it and in which
// process generation (a forked child is a new one) the connection was made.
// The plain fields are written and read with the interpreter lock held.
struct zel_client {
  PyObject_HEAD
  network::socket_fd connection;
  std::atomic<Py_ssize_t> borrow;
  unsigned long owner;                // the thread holding the borrow
  std::uint64_t borrow_generation;    // the process generation that took it
  std::uint64_t connection_generation;
};

// Counts the forks this process descends from: a forked child sees a new
// value. The first call arranges the counting.
std::uint64_t process_generation() noexcept;

// The wait hooks of a call on the interpreter's thread: a signal that
// interrupts a network wait runs the interpreter's handlers there, and an
// exception from one ends the wait.
const network::wait_hooks& python_wait_hooks() noexcept;

// The class object, made ready on first need; nullptr with an exception set.
PyTypeObject* zel_client_type() noexcept;

// A ZelClient method call: binds, checks the receiver and holds the borrow
// until it goes out of scope, on every path.
class method_call : public call_args {
 public:
  method_call() = default;
  method_call(const method_call&) = delete;
  method_call& operator=(const method_call&) = delete;
  ~method_call() { release(); }

  bool begin(const parameters& params, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
             PyObject* kwnames) noexcept;
  // The receiver and the borrow only, for the no-argument methods.
  bool begin_noargs(PyObject* self) noexcept;

  zel_client* client() const noexcept { return client_; }
  // False with ConnectionError "Not connected" when there is no connection.
  bool require_connection() const noexcept;

  // Sends `packet` on the connection and reads the answer's body. This is
  // the one place a request meets the connection: a failed exchange raises
  // its error here (nullopt with the exception set), for every method. An
  // exchange that fails part-way has dropped the connection.
  std::optional<network::body_bytes> exchange(std::span<const std::uint8_t> packet);

 private:
  bool take(PyObject* self) noexcept;
  void release() noexcept;
  zel_client* client_ = nullptr;
};

// The entry point of one request row: every step above, in order.
template <class Request>
PyObject* request_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    constexpr std::size_t row = request_index<Request>;
    core_state& s = state();
    method_call call;
    if (!call.begin(s.request_params[row], self, args, nargs, kwnames)) return nullptr;
    Request request{};
    if (!call.to_request(request) || !call.require_connection()) return nullptr;
    if constexpr (requires { answer<Request>::before_exchange(request); }) {
      if (const auto early = answer<Request>::before_exchange(request)) return *early;
    }
    const auto packet = request.packet();
    const auto body = call.exchange(packet);
    if (!body) return nullptr;
    return answer<Request>::make(request, *body, s.request_shapes[row], call.slots);
  });
}

}  // namespace pelqo::module
