// Minute bar files (.lc1 and .lc5 share one layout): 32-byte records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/cursor.hpp"
#include "protocol/record.hpp"
#include "reader/bar_file.hpp"

namespace pelqo::reader {

// One minute bar as the readers hand it on: every figure widened to double.
struct minute_bar {
  protocol::bar_datetime datetime;
  double open, high, low, close;
  double amount, volume;
};

//  0 u16 date, packed as on the wire   2 u16 minutes since midnight   4 f32 open
//  8 f32 high  12 f32 low  16 f32 close  20 f32 amount  24 u32 volume  28 reserved
// `p` points at a whole record.
inline minute_bar decode_minute_bar_unchecked(const std::uint8_t* p) noexcept {
  using base::load_f32le_unchecked;
  const auto single = [&](std::size_t at) { return static_cast<double>(load_f32le_unchecked(p + at)); };
  return {protocol::unpack_intraday_datetime(base::load_u16le_unchecked(p),
                                          base::load_u16le_unchecked(p + 2)),
          single(4),
          single(8),
          single(12),
          single(16),
          single(20),
          static_cast<double>(base::load_u32le_unchecked(p + 24))};
}

}  // namespace pelqo::reader

namespace pelqo::protocol {

template <>
struct record_description<reader::minute_bar> {
  static constexpr std::array fields{
      PELQO_FIELD(reader::minute_bar, datetime, bar_datetime),
      PELQO_FIELD(reader::minute_bar, open, f64),
      PELQO_FIELD(reader::minute_bar, high, f64),
      PELQO_FIELD(reader::minute_bar, low, f64),
      PELQO_FIELD(reader::minute_bar, close, f64),
      PELQO_FIELD(reader::minute_bar, amount, f64),
      PELQO_FIELD(reader::minute_bar, volume, f64),
  };
};

}  // namespace pelqo::protocol
