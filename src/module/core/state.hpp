// The module's state: every Python object the module keeps between calls,
// made once in module initialisation and reached through state().
#pragma once

#include <array>

#include "module/binder.hpp"
#include "module/core/requests.hpp"
#include "module/record_dict.hpp"
#include "module/shared.hpp"

namespace pelqo::module {

struct core_state {
  py_ref panic_exception;  // pelqo._core.PanicException
  py_ref abc_sequence;     // collections.abc.Sequence
  native_api api{};        // the two above, for the package's other modules

  // Per request row (requests.hpp): the method's parameters and the dict
  // shape of its records.
  std::array<parameters, k_request_count> request_params;
  std::array<dict_shape, k_request_count> request_shapes;

  parameters client_new;  // ZelClient()
  parameters connect;
  parameters read_daily_bars;
  parameters read_minute_bars;
  parameters ping_servers;
  dict_shape day_bar;
  dict_shape minute_bar;
};

// Makes the state in `module`'s memory (m_size: sizeof(core_state)); false
// with an exception set. Called once, by module initialisation, before any
// entry point can run.
bool make_state(PyObject* module) noexcept;

// The module's m_traverse and m_free.
int traverse_state(PyObject* module, visitproc visit, void* arg);
void free_state(void* module);

// The state made by make_state.
core_state& state() noexcept;

}  // namespace pelqo::module
