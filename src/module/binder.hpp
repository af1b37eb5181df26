// One table-driven binder for every callable: positional and keyword
// arguments to parameter slots, with the interpreter-style messages.
#pragma once

#include "module/py_ref.hpp"

namespace pelqo::py {

inline constexpr int k_max_params = 6;

struct arg_spec {
  const char* full_name;                 // "ZelClient.connect()" or "read_daily_bars()"
  const char* names[k_max_params];       // parameter names in order
  int n;                                 // number of parameters
  int required;                          // the first `required` have no default
  PyObject* interned[k_max_params] = {};  // filled once by intern_names
};

// Interns the parameter names; called once at module initialisation.
bool intern_names(arg_spec& spec) noexcept;

// Fills slots[0..n) with borrowed pointers (nullptr = absent, for defaults).
// On failure raises TypeError and returns false.
bool bind(arg_spec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots) noexcept;

}  // namespace pelqo::py

namespace pelqo::py {
// The same for a tp_new-style call (args tuple, kwargs dict or nullptr).
bool bind_tuple(arg_spec& spec, PyObject* args, PyObject* kwargs, PyObject** slots) noexcept;
}  // namespace pelqo::py
