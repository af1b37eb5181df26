#include "protocol/codecs.hpp"

namespace pelqo::protocol {

varint_result decode_price_varint(const std::uint8_t* body, std::size_t length,
                                  std::size_t position) noexcept {
  if (position >= length) return {0, position};
  std::uint8_t byte = body[position++];
  const bool negative = (byte & 0x40) != 0;
  std::uint64_t magnitude = byte & 0x3F;
  unsigned shift = 6;
  while (byte & 0x80) {
    if (position >= length) break;  // cut by the end: keep what we have
    byte = body[position++];
    magnitude += static_cast<std::uint64_t>(byte & 0x7F) << (shift & 63);
    shift += 7;
  }
  const std::uint64_t value = negative ? (~magnitude + 1) : magnitude;
  return {static_cast<std::int64_t>(value), position};
}

}  // namespace pelqo::protocol
