// Small helpers for building request packets in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelqo::proto {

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

// A fixed text field: the leading `width` bytes of the UTF-8 text (a cut may
// fall inside a character), zero-filled. `p` must already be zeroed.
inline void store_text_field(std::uint8_t* p, std::size_t width, std::string_view text) noexcept {
  const std::size_t n = std::min(width, text.size());
  std::copy_n(reinterpret_cast<const std::uint8_t*>(text.data()), n, p);
}

}  // namespace pelqo::proto
