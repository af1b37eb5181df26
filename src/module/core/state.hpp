// The module's state: every Python object the module keeps between calls,
// made once in module initialisation and reached through state().
#pragma once

#include "module/raise.hpp"
#include "module/record_dict.hpp"

namespace pelqo::py {

struct core_state {
  // PanicException; handed to the package's other modules through `api`.
  py_ref panic_exception;
  native_api api{};
  // One dict shape per record type, named after the record.
  dict_shape bar;
  dict_shape day_bar;
  dict_shape minute_bar;
};

// Makes the state; false with an exception set. Called once, by module
// initialisation, before any entry point can run.
bool make_state() noexcept;

// The state made by make_state.
core_state& state() noexcept;

}  // namespace pelqo::py
