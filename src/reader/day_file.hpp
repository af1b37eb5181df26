// Daily bar files (.day): one 32-byte little-endian record per trading day.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/cursor.hpp"
#include "protocol/record.hpp"
#include "reader/bar_file.hpp"

namespace pelqo::reader {

// One day as the readers hand it on: prices and volume already scaled.
struct day_bar {
  std::uint32_t date;  // YYYYMMDD as stored, not validated
  double open, high, low, close;
  double amount, volume;
};

// The file stores prices and volume as integers in units of the caller's
// coefficients; the amount is a float in plain units.
struct day_coeffs {
  double price;
  double volume;
};

// The coefficients with their rule chosen (once per read).
struct day_scaling {
  explicit day_scaling(const day_coeffs& c) noexcept : price(c.price), volume(c.volume) {}
  coefficient price;
  coefficient volume;
};

//  0 u32 date YYYYMMDD   4 u32 open   8 u32 high   12 u32 low
// 16 u32 close          20 f32 amount 24 u32 volume 28 reserved
// `p` points at a whole record. Each integer becomes a double before it is
// scaled.
inline day_bar decode_day_bar_unchecked(const std::uint8_t* p, const day_scaling& c) noexcept {
  using base::load_u32le_unchecked;
  const auto price = [&](std::size_t at) {
    return scale_value(static_cast<double>(load_u32le_unchecked(p + at)), c.price);
  };
  return {load_u32le_unchecked(p),
          price(4),
          price(8),
          price(12),
          price(16),
          static_cast<double>(base::load_f32le_unchecked(p + 20)),
          scale_value(static_cast<double>(load_u32le_unchecked(p + 24)), c.volume)};
}

}  // namespace pelqo::reader

namespace pelqo::protocol {

template <>
struct record_description<reader::day_bar> {
  static constexpr std::array fields{
      PELQO_FIELD(reader::day_bar, date, day_date),    PELQO_FIELD(reader::day_bar, open, f64),
      PELQO_FIELD(reader::day_bar, high, f64),         PELQO_FIELD(reader::day_bar, low, f64),
      PELQO_FIELD(reader::day_bar, close, f64),        PELQO_FIELD(reader::day_bar, amount, f64),
      PELQO_FIELD(reader::day_bar, volume, f64),
  };
};

}  // namespace pelqo::protocol
