// Pieces shared by the request packet builders: little-endian stores, the
// 12-byte request header and the fixed-width text fields.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelqo::protocol {

inline constexpr std::size_t k_code_field_size = 6;

inline void store_u16le(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void store_u32le(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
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

// A fixed text field: the leading `width` bytes of the UTF-8 text (a cut may
// fall inside a character), zero-filled. Writes exactly `width` bytes.
inline void store_text_field(std::uint8_t* p, std::size_t width, std::string_view text) noexcept {
  const std::size_t n = std::min(width, text.size());
  std::copy_n(reinterpret_cast<const std::uint8_t*>(text.data()), n, p);
  std::fill(p + n, p + width, std::uint8_t{0});
}

// The six-byte security code field.
inline void store_code_field(std::uint8_t* p, std::string_view code) noexcept {
  store_text_field(p, k_code_field_size, code);
}

}  // namespace pelqo::protocol
