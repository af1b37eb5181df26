// Zero-padded decimal fields of the date and time texts the system makes.
#pragma once

#include <cstdint>

namespace pelqo::text {

// Writes v in decimal with at least `min_digits` digits (leading zeros);
// returns the end of what was written. min_digits is at most 10.
inline char* put_decimal(char* out, std::uint32_t v, int min_digits) noexcept {
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < min_digits) tmp[n++] = '0';
  while (n > 0) *out++ = tmp[--n];
  return out;
}

// The common case of a field below 100, written as exactly two digits.
inline char* put_two_digits(char* out, std::uint32_t v) noexcept {
  if (v >= 100) return put_decimal(out, v, 2);
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

}  // namespace pelqo::text
