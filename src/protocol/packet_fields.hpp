// Pieces shared by the request packet builders: the 12-byte request header
// and the fixed-width security code field.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelqo::proto {

inline constexpr std::size_t k_request_header_size = 12;
inline constexpr std::size_t k_code_field_size = 6;

inline void store_u16le(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// 0x0C, the five bytes fixed for the request kind, the packet length - 10
// twice (low 16 bits), the command code.
inline void store_request_header(std::uint8_t* p, const std::uint8_t (&prefix)[5],
                                 std::size_t packet_size, std::uint16_t command) noexcept {
  p[0] = 0x0C;
  std::copy(prefix, prefix + 5, p + 1);
  const auto length = static_cast<std::uint16_t>(packet_size - 10);
  store_u16le(p + 6, length);
  store_u16le(p + 8, length);
  store_u16le(p + 10, command);
}

// The first six UTF-8 bytes of the code (cut even inside a character),
// zero-filled. Writes exactly six bytes.
inline void store_code_field(std::uint8_t* p, std::string_view code) noexcept {
  const std::size_t n = std::min(code.size(), k_code_field_size);
  std::copy_n(reinterpret_cast<const std::uint8_t*>(code.data()), n, p);
  std::fill(p + n, p + k_code_field_size, std::uint8_t{0});
}

}  // namespace pelqo::proto
