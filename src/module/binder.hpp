// One table-driven binder for every callable: positional and keyword
// arguments to parameter slots, with the interpreter-style messages.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "module/py_ref.hpp"

namespace pelqo::module {

inline constexpr std::size_t k_max_params = 6;

// A callable's parameters as the binder needs them, names interned. Made in
// module initialisation and kept in the module's state.
class parameters {
 public:
  parameters() noexcept = default;
  parameters(const parameters&) = delete;
  parameters& operator=(const parameters&) = delete;

  // `full_name` is what messages call the callable ("ZelClient.connect()");
  // the first `required` names have no default. False with an exception set.
  bool make(std::string full_name, std::span<const char* const> names, std::size_t required);
  template <std::size_t N>
  bool make(std::string full_name, const char* const (&names)[N]) {
    static_assert(N <= k_max_params);
    return make(std::move(full_name), names, N);
  }

  const char* full_name() const noexcept { return full_name_.c_str(); }
  std::size_t size() const noexcept { return n_; }
  std::size_t required() const noexcept { return required_; }
  const char* name(std::size_t i) const noexcept { return names_[i]; }
  PyObject* interned(std::size_t i) const noexcept { return interned_[i].get(); }

 private:
  std::string full_name_;
  const char* names_[k_max_params] = {};
  py_ref interned_[k_max_params];
  std::size_t n_ = 0;
  std::size_t required_ = 0;
};

// Fills slots[0..n) with borrowed pointers (nullptr = absent, for defaults).
// On failure raises TypeError and returns false.
bool bind(const parameters& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots) noexcept;

// The same for a tp_new-style call (args tuple, kwargs dict or nullptr).
bool bind_tuple(const parameters& params, PyObject* args, PyObject* kwargs,
                PyObject** slots) noexcept;

}  // namespace pelqo::module
