#include "module/core/state.hpp"

#include <new>

namespace pelqo::py {

namespace {
// Kept for the life of the process (the module is never unloaded), and never
// destroyed: its references must not be released after the interpreter ends.
core_state* the_state = nullptr;
}  // namespace

bool make_state() noexcept {
  auto* s = new (std::nothrow) core_state;
  if (!s) {
    PyErr_NoMemory();
    return false;
  }
  s->panic_exception = py_ref{make_panic_class()};
  if (!s->panic_exception) {
    delete s;
    return false;
  }
  s->api.panic_exception = s->panic_exception.get();
  install_panic_class(s->panic_exception.get());
  if (!s->bar.make_for<proto::bar_record>() || !s->day_bar.make_for<reader::day_bar>() ||
      !s->minute_bar.make_for<reader::minute_bar>()) {
    delete s;
    return false;
  }
  the_state = s;
  return true;
}

core_state& state() noexcept { return *the_state; }

}  // namespace pelqo::py
