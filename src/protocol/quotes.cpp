#include "protocol/quotes.hpp"

#include "protocol/packet_fields.hpp"

namespace pelqo::proto {

namespace {

constexpr std::uint8_t k_quotes_prefix[5] = {0x01, 0x20, 0x63, 0x00, 0x02};
constexpr std::uint16_t k_quotes_command = 0x053E;
constexpr std::size_t k_quotes_fixed_size = 22;

// Well-formed UTF-8 in the strict sense: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_utf8(const std::uint8_t* s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> build_quotes_packet(std::span<const market_code> entries) {
  const std::size_t n = entries.size();
  std::vector<std::uint8_t> packet(k_quotes_fixed_size + k_quote_entry_size * n);
  std::uint8_t* p = packet.data();
  store_request_header(p, k_quotes_prefix, packet.size(), k_quotes_command);
  store_u16le(p + 12, 0x0005);  // bytes 12..19: 05 00 and six zero bytes
  store_u16le(p + 20, static_cast<std::uint16_t>(n));
  p += k_quotes_fixed_size;
  for (const auto& [market, code] : entries) {
    p[0] = market;
    store_code_field(p + 1, code);
    p += k_quote_entry_size;
  }
  return packet;
}

std::string_view quote_code_text(bytes_view six) noexcept {
  const auto* s = six.data();
  if (!is_utf8(s, six.size())) return {};
  std::size_t n = six.size();
  while (n > 0 && s[n - 1] == 0) --n;
  return {reinterpret_cast<const char*>(s), n};
}

}  // namespace pelqo::proto
