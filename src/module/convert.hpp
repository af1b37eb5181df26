// Argument conversion to native values. Each converter returns false with a
// Python exception set; wrap_type_error puts the parameter's name on it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module/py_ref.hpp"

namespace pelqo::module {

bool to_u8(PyObject* o, std::uint8_t& out) noexcept;
bool to_u16(PyObject* o, std::uint16_t& out) noexcept;
bool to_u32(PyObject* o, std::uint32_t& out) noexcept;
bool to_double(PyObject* o, double& out) noexcept;
// The UTF-8 form the interpreter keeps for the string, borrowed for the call.
bool to_str(PyObject* o, std::string_view& out) noexcept;

using market_code_list = std::vector<std::pair<std::uint8_t, std::string>>;
using ip_port_list = std::vector<std::pair<std::string, std::uint16_t>>;
bool to_market_code_pairs(PyObject* o, market_code_list& out);
bool to_ip_port_pairs(PyObject* o, ip_port_list& out);

// The bulk layer's conversions name the parameter in their messages:
// an integer-like (bool refused: a flag is no number) in low..high
//   TypeError "{name} must be an int, not {type}",
//   ValueError "{name} must be in {low}..{high}, not {value}"
//   ("must be at least {low}" when high is k_no_limit);
// a real number (what float() takes)
//   TypeError "{name} must be a real number, not {type}";
// one of `choices` (its index)
//   ValueError "{name} must be 'a', 'b' or 'c', not {value!r}".
inline constexpr long long k_no_limit = 0x7FFFFFFFFFFFFFFFLL;
bool to_int_in(PyObject* o, const char* name, long long low, long long high,
               long long& out) noexcept;
bool to_real(PyObject* o, const char* name, double& out) noexcept;
bool to_choice(PyObject* o, const char* name, std::span<const char* const> choices,
               std::size_t& out) noexcept;

// "'{type}' object cannot be cast as '{target}'" as a TypeError.
void raise_cast_failure(PyObject* o, const char* target) noexcept;

// Replaces a pending exception that is exactly TypeError with
// "argument '{param}': {text}", keeping its __cause__.
void wrap_type_error(const char* param) noexcept;

}  // namespace pelqo::module
