// One table-driven binder for every callable: positional and keyword
// arguments to parameter slots, with the interpreter-style messages.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "module/convert.hpp"
#include "module/py_ref.hpp"
#include "protocol/request.hpp"

namespace pelqo::module {

inline constexpr std::size_t k_max_params = 10;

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

// Bound arguments of one call and their conversion, slot by slot.
class call_args {
 public:
  PyObject* slots[k_max_params] = {};

  bool bind_args(const parameters& params, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) noexcept {
    params_ = &params;
    return bind(params, args, nargs, kwnames, slots);
  }
  bool bind_args(const parameters& params, PyObject* args, PyObject* kwargs) noexcept {
    params_ = &params;
    return bind_tuple(params, args, kwargs, slots);
  }

  // Whether slot i holds a value other than None (an absent one is None).
  bool given(std::size_t i) const noexcept { return slots[i] && slots[i] != Py_None; }

  // Converts slot i with `fn`, wrapping a TypeError under the parameter name.
  template <class T>
  bool arg(std::size_t i, bool (*fn)(PyObject*, T&), T& out) {
    if (fn(slots[i], out)) return true;
    wrap_type_error(params_->name(i));
    return false;
  }

  // The bulk layer's conversions, whose messages name the parameter.
  bool integer(std::size_t i, long long low, long long high, long long& out) const noexcept {
    return to_int_in(slots[i], params_->name(i), low, high, out);
  }
  bool real(std::size_t i, double& out) const noexcept {
    return to_real(slots[i], params_->name(i), out);
  }
  bool choice(std::size_t i, std::span<const char* const> choices, std::size_t& out) const noexcept {
    return to_choice(slots[i], params_->name(i), choices, out);
  }

  // Converts every slot into its member of `request`, in parameter order.
  template <class Request>
  bool to_request(Request& request) {
    constexpr auto& params = protocol::request_description<Request>::params;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (convert_param<params[I].kind>(I, request, params[I].offset) && ...);
    }(std::make_index_sequence<params.size()>{});
  }

 private:
  template <protocol::param_kind K, class Request>
  bool convert_param(std::size_t i, Request& request, std::size_t offset) {
    auto& out = protocol::param_at<K>(request, offset);
    using protocol::param_kind;
    if constexpr (K == param_kind::u8) return arg(i, to_u8, out);
    else if constexpr (K == param_kind::u16) return arg(i, to_u16, out);
    else if constexpr (K == param_kind::u32) return arg(i, to_u32, out);
    else if constexpr (K == param_kind::text) return arg(i, to_str, out);
    else return arg(i, to_market_code_pairs, out);
  }

  const parameters* params_ = nullptr;
};

}  // namespace pelqo::module
