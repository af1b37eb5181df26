#include "module/core/call.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pelqo::module {

namespace {

std::atomic<std::uint64_t> g_generation{0};

void count_fork_in_child() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

bool run_signal_handlers(void*) noexcept { return PyErr_CheckSignals() == 0; }

// A call that finds its client borrowed by another thread sleeps here, with
// the interpreter lock released, until a borrow is given back.
std::mutex g_borrow_lock;
std::condition_variable g_borrow_released;
std::atomic<int> g_borrow_waiters{0};

// Waits a slice of time for `client`'s borrow to be given back; false with
// the exception set when a signal handler raised meanwhile.
bool wait_for_borrow(zel_client* client) noexcept {
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock<std::mutex> hold(g_borrow_lock);
    g_borrow_waiters.fetch_add(1);
    // The slice bounds the wait should a wake-up be missed, and lets the
    // main thread run its signal handlers.
    g_borrow_released.wait_for(hold, std::chrono::milliseconds(50),
                               [&] { return client->borrow.load() == 0; });
    g_borrow_waiters.fetch_sub(1);
  }
  Py_END_ALLOW_THREADS
  return PyErr_CheckSignals() == 0;
}

}  // namespace

std::uint64_t process_generation() noexcept {
  static const bool counting = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  (void)counting;
  return g_generation.load(std::memory_order_relaxed);
}

const network::wait_hooks& python_wait_hooks() noexcept {
  static const network::wait_hooks hooks{-1, run_signal_handlers, nullptr};
  return hooks;
}

bool method_call::take(PyObject* self) noexcept {
  PyTypeObject* type = zel_client_type();
  if (!type) return false;
  if (!self || !PyObject_TypeCheck(self, type)) {
    raise_cast_failure(self ? self : Py_None, "ZelClient");
    return false;
  }
  auto* client = reinterpret_cast<zel_client*>(self);
  const unsigned long me = PyThread_get_thread_ident();
  const std::uint64_t generation = process_generation();
  for (;;) {
    Py_ssize_t expected = 0;
    if (client->borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire)) break;
    // A borrow taken before a fork belongs to a thread this child lacks.
    if (client->borrow_generation != generation) break;
    // Only re-entry from the same thread (an __index__ or a sequence that
    // calls back) is refused; another thread's call is waited for.
    if (client->owner == me) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return false;
    }
    if (!wait_for_borrow(client)) return false;
  }
  client->owner = me;
  client->borrow_generation = generation;
  // A connection inherited across fork is the parent's: closed here without
  // a shutdown, which would end it for the parent too.
  if (client->connection.valid() && client->connection_generation != generation) {
    client->connection.reset();
  }
  client_ = client;
  return true;
}

void method_call::release() noexcept {
  if (!client_) return;
  client_->borrow.store(0);
  if (g_borrow_waiters.load() > 0) {
    const std::lock_guard<std::mutex> hold(g_borrow_lock);
    g_borrow_released.notify_all();
  }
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

std::optional<network::body_bytes> method_call::exchange(std::span<const std::uint8_t> packet) {
  auto body = network::exchange(client_->connection, packet, python_wait_hooks());
  if (!body) {
    raise_engine_error(body.error());
    return std::nullopt;
  }
  return std::move(body).value();
}

}  // namespace pelqo::module
