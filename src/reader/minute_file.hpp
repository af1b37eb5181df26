// Minute bar files (.lc1 and .lc5 share one layout): 32-byte records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/cursor.hpp"
#include "reader/bar_file.hpp"

namespace pelqo::reader {

//  0 u16 date bits   2 u16 minutes since midnight   4 f32 open   8 f32 high
// 12 f32 low        16 f32 close  20 f32 amount  24 u32 volume  28 reserved
struct minute_record {
  std::uint16_t date;
  std::uint16_t time;
  float open;
  float high;
  float low;
  float close;
  float amount;
  std::uint32_t volume;
};

// `p` points at a whole record.
inline minute_record decode_minute_record_unchecked(const std::uint8_t* p) noexcept {
  using proto::load_f32le_unchecked;
  return {proto::load_u16le_unchecked(p),  proto::load_u16le_unchecked(p + 2),
          load_f32le_unchecked(p + 4),     load_f32le_unchecked(p + 8),
          load_f32le_unchecked(p + 12),    load_f32le_unchecked(p + 16),
          load_f32le_unchecked(p + 20),    proto::load_u32le_unchecked(p + 24)};
}

// "year-MM-DD hh:mm". The date is bit fields, not month * 100 + day:
// bits 11-15 are the year since 2004, bits 7-10 the month, bits 0-4 the day
// (bits 5-6 carry nothing). Nothing is validated. Writes at most
// k_bar_text_capacity bytes; returns the length.
inline std::size_t format_minute_datetime(std::uint16_t date, std::uint16_t time,
                                          char* out) noexcept {
  const std::uint32_t d = date;
  const std::uint32_t t = time;
  char* end = put_decimal(out, (d >> 11) + 2004, 4);
  *end++ = '-';
  end = put_two_digits(end, (d >> 7) & 0xF);
  *end++ = '-';
  end = put_two_digits(end, d & 0x1F);
  *end++ = ' ';
  end = put_two_digits(end, t / 60);
  *end++ = ':';
  end = put_two_digits(end, t % 60);
  return static_cast<std::size_t>(end - out);
}

}  // namespace pelqo::reader
