// Waiting for native threads without the interpreter lock: a slice at a
// time, with the signal handlers run between slices, so that a Ctrl-C is
// seen within one slice and other Python threads run meanwhile.
#pragma once

#include <chrono>

#include "module/py_ref.hpp"

namespace pelqo::module {

inline constexpr std::chrono::milliseconds k_wait_slice{20};

// Calls `wait(k_wait_slice)` (true once the work has ended) with the lock
// released, then, holding it, runs the signal handlers and `between()`,
// which returns false to stop waiting (with a Python exception set, e.g. a
// progress callback that raised, or for a reason of the caller's own).
// True when the work ended; false when a handler raised or `between`
// stopped the wait, for the caller to cancel the work and join it.
template <class Wait, class Between>
bool wait_in_slices(Wait&& wait, Between&& between) {
  for (;;) {
    bool finished;
    Py_BEGIN_ALLOW_THREADS
    finished = wait(k_wait_slice);
    Py_END_ALLOW_THREADS
    if (PyErr_CheckSignals() < 0 || !between()) return false;
    if (finished) return true;
  }
}

template <class Wait>
bool wait_in_slices(Wait&& wait) {
  return wait_in_slices(wait, [] { return true; });
}

// Runs `join()` with the lock released.
template <class Join>
void join_released(Join&& join) {
  Py_BEGIN_ALLOW_THREADS
  join();
  Py_END_ALLOW_THREADS
}

}  // namespace pelqo::module
