// What the daily and minute files share: headerless 32-byte records, and the
// zero-padded decimal fields of their date texts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelqo::reader {

inline constexpr std::size_t k_bar_record_size = 32;

// Whole records in a file of `size` bytes; a truncated last record is ignored.
constexpr std::size_t bar_record_count(std::size_t size) noexcept { return size / k_bar_record_size; }

// Longest text either reader makes: a daily date reaches 12 characters
// ("429496-72-95" from the largest u32), a minute datetime 18
// ("2035-15-31 1092:15" from the largest fields).
inline constexpr std::size_t k_bar_text_capacity = 24;

// Writes v in decimal with at least `min_digits` digits (leading zeros);
// returns the end of what was written.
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

}  // namespace pelqo::reader
