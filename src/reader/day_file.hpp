// Daily bar files (.day): one 32-byte little-endian record per trading day.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/cursor.hpp"
#include "reader/bar_file.hpp"

namespace pelqo::reader {

//  0 u32 date YYYYMMDD   4 u32 open   8 u32 high   12 u32 low
// 16 u32 close          20 f32 amount 24 u32 volume 28 reserved
struct day_record {
  std::uint32_t date;
  std::uint32_t open;
  std::uint32_t high;
  std::uint32_t low;
  std::uint32_t close;
  float amount;
  std::uint32_t volume;
};

// `p` points at a whole record.
inline day_record decode_day_record_unchecked(const std::uint8_t* p) noexcept {
  using proto::load_f32le_unchecked;
  using proto::load_u32le_unchecked;
  return {load_u32le_unchecked(p),      load_u32le_unchecked(p + 4),  load_u32le_unchecked(p + 8),
          load_u32le_unchecked(p + 12), load_u32le_unchecked(p + 16), load_f32le_unchecked(p + 20),
          load_u32le_unchecked(p + 24)};
}

// "year-MM-DD" from YYYYMMDD, fields unvalidated (0 gives "0-00-00").
// Writes at most k_bar_text_capacity bytes; returns the length.
inline std::size_t format_day_date(std::uint32_t date, char* out) noexcept {
  char* end = put_decimal(out, date / 10000, 1);
  *end++ = '-';
  end = put_two_digits(end, date % 10000 / 100);
  *end++ = '-';
  end = put_two_digits(end, date % 100);
  return static_cast<std::size_t>(end - out);
}

}  // namespace pelqo::reader
