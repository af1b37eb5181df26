// Security bars: the request packet and the response body walked into a sink.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/codecs.hpp"
#include "base/cursor.hpp"
#include "protocol/record.hpp"
#include "protocol/request.hpp"

namespace pelqo::protocol {

inline constexpr std::size_t k_bars_packet_size = 38;
using bars_packet = std::array<std::uint8_t, k_bars_packet_size>;

// One decoded bar; prices already divided into units.
struct bar_record {
  bar_datetime datetime;
  double open, high, low, close;
  double vol, amount;
};

template <>
struct record_description<bar_record> {
  static constexpr std::array fields{
      PELQO_FIELD(bar_record, datetime, bar_datetime), PELQO_FIELD(bar_record, open, f64),
      PELQO_FIELD(bar_record, high, f64),              PELQO_FIELD(bar_record, low, f64),
      PELQO_FIELD(bar_record, close, f64),             PELQO_FIELD(bar_record, vol, f64),
      PELQO_FIELD(bar_record, amount, f64),
  };
};

// The smallest record the parser can emit: date/time, four one-byte varints
// and the two words. Caps a reserve taken from the wire count.
inline constexpr std::size_t k_min_bar_record_size = 4 + 4 + 8;

// get_security_bars: up to `count` bars of one security from `start` back.
struct bars_request {
  std::uint16_t category;
  std::uint16_t market;
  std::string_view code;
  std::uint16_t start;
  std::uint16_t count;

  using record = bar_record;
  bars_packet packet() const noexcept;

  // Walks a bars body: u16 count, then the records. A body that ends early
  // ends the records. Reserves the announced count, capped by the bytes there
  // are.
  template <record_sink<bar_record> Sink>
  walk_end parse(base::bytes_view body, Sink& sink) const {
    base::byte_cursor cur(body);
    const auto announced = cur.read_u16le();
    if (!announced || *announced == 0) return walk_end::finished;
    const std::size_t n = *announced;
    const std::size_t fit = cur.remaining() / k_min_bar_record_size;
    announce_in(sink, n);
    reserve_in(sink, n < fit ? n : fit);
    // Prices are differences in thousandths: open from the previous close,
    // the others from this open. The sums wrap like the server's 64-bit ones.
    std::uint64_t base = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto dt = read_bar_datetime(cur, category);
      if (!dt) break;
      std::uint64_t diff[4];  // open, close, high, low
      for (auto& d : diff) d = static_cast<std::uint64_t>(read_varint(cur));
      if (!cur.has(8)) break;
      const std::uint32_t vol = base::load_u32le_unchecked(cur.here());
      const std::uint32_t amount = base::load_u32le_unchecked(cur.here() + 4);
      cur.skip(8);
      const std::uint64_t open = base + diff[0];
      const std::uint64_t close = open + diff[1];
      const std::uint64_t high = open + diff[2];
      const std::uint64_t low = open + diff[3];
      base = close;
      const auto units = [](std::uint64_t v) {
        return static_cast<double>(static_cast<std::int64_t>(v)) / 1000.0;
      };
      const bar_record rec{*dt,           units(open),  units(high),
                           units(low),    units(close), decode_volume_float(vol),
                           decode_volume_float(amount)};
      if (!sink(rec)) return walk_end::stopped;
    }
    return walk_end::finished;
  }
};

template <>
struct request_description<bars_request> {
  static constexpr std::array params{
      PELQO_PARAM(bars_request, category, u16), PELQO_PARAM(bars_request, market, u16),
      PELQO_PARAM(bars_request, code, text),    PELQO_PARAM(bars_request, start, u16),
      PELQO_PARAM(bars_request, count, u16),
  };
};

}  // namespace pelqo::protocol
