#include "protocol/bars.hpp"

#include <cstring>

namespace pelqo::proto {

namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Decimal digits of v, at least `width` of them, zero-padded.
char* put_decimal(char* out, std::uint32_t v, int width) noexcept {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

bars_packet build_security_bars_packet(std::uint16_t category, std::uint16_t market,
                                       std::string_view code, std::uint16_t start,
                                       std::uint16_t count) noexcept {
  bars_packet p{};  // the trailing ten bytes stay zero
  constexpr std::uint8_t prefix[6] = {0x0C, 0x01, 0x08, 0x64, 0x01, 0x01};
  std::memcpy(p.data(), prefix, sizeof prefix);
  put_u16(&p[6], k_bars_packet_size - 10);
  put_u16(&p[8], k_bars_packet_size - 10);
  put_u16(&p[10], 0x052D);
  put_u16(&p[12], market);
  // The code's first six UTF-8 bytes, cut even inside a character.
  std::memcpy(&p[14], code.data(), code.size() < 6 ? code.size() : 6);
  put_u16(&p[20], category);
  put_u16(&p[22], 1);
  put_u16(&p[24], start);
  put_u16(&p[26], count);
  return p;
}

std::size_t format_bar_datetime(const bar_datetime& dt, char* out) noexcept {
  char* p = put_decimal(out, dt.year, 1);
  *p++ = '-';
  p = put_decimal(p, dt.month, 2);
  *p++ = '-';
  p = put_decimal(p, dt.day, 2);
  *p++ = ' ';
  p = put_decimal(p, dt.hour, 2);
  *p++ = ':';
  p = put_decimal(p, dt.minute, 2);
  return static_cast<std::size_t>(p - out);
}

}  // namespace pelqo::proto
