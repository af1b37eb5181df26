// Field codecs shared by the response parsers: pure, allocation-free, never
// reading outside the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/cursor.hpp"

namespace pelqo::protocol {

struct varint_result {
  std::int64_t value;
  std::size_t position;
};

// Signed variable-length integer. The server omits trailing fields: a varint
// at or past the end reads as 0 without moving; one cut by the end yields the
// bits gathered so far and moves to the end.
varint_result decode_price_varint(const std::uint8_t* body, std::size_t length,
                                  std::size_t position) noexcept;

// Reads one varint at the cursor with the rules above.
inline std::int64_t read_varint(base::byte_cursor& cur) noexcept {
  const auto r = decode_price_varint(cur.data().data(), cur.size(), cur.position());
  cur.seek(r.position);
  return r.value;
}

// The server's 4-byte packed float of volumes and amounts. It matches IEEE
// single precision only from 0x43000000 up (and where b2 > 128); below that
// the server's own sum of four terms (volume_float.cpp) is what it means.
double decode_volume_float(std::uint32_t word) noexcept;

struct bar_datetime {
  std::uint32_t year, month, day, hour, minute;
};

// Whether bars of a category carry a time of day (categories 0-3, 7, 8)
// rather than a date.
constexpr bool is_intraday_category(std::uint16_t category) noexcept {
  return category <= 8 && ((0x18Fu >> category) & 1u) != 0;
}

// The date and time words of an intraday bar, on the wire and in minute bar
// files alike: the date is (year - 2004) * 2048 + month * 100 + day, the time
// minutes since midnight. Nothing is validated: the fields are as written.
constexpr bar_datetime unpack_intraday_datetime(std::uint16_t date, std::uint16_t time) noexcept {
  const std::uint32_t month_day = date % 2048u;
  return {date / 2048u + 2004u, month_day / 100u, month_day % 100u, time / 60u, time % 60u};
}

// The 4-byte date/time of a bar: packed date and minute of day for the
// intraday categories 0,1,2,3,7,8; YYYYMMDD with 15:00 otherwise.
bar_datetime decode_bar_datetime_unchecked(std::uint16_t category, const std::uint8_t* p) noexcept;

// The same at the cursor; absent (nothing consumed) when fewer than 4 bytes
// remain.
inline std::optional<bar_datetime> read_bar_datetime(base::byte_cursor& cur,
                                                     std::uint16_t category) noexcept {
  if (!cur.has(4)) return std::nullopt;
  const bar_datetime dt = decode_bar_datetime_unchecked(category, cur.here());
  cur.skip(4);
  return dt;
}

}  // namespace pelqo::protocol
