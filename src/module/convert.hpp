// Argument conversion to native values. Each converter returns false with a
// Python exception set; wrap_type_error puts the parameter's name on it.
#pragma once

#include <cstdint>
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

// "'{type}' object cannot be cast as '{target}'" as a TypeError.
void raise_cast_failure(PyObject* o, const char* target) noexcept;

// Replaces a pending exception that is exactly TypeError with
// "argument '{param}': {text}", keeping its __cause__.
void wrap_type_error(const char* param) noexcept;

}  // namespace pelqo::module
