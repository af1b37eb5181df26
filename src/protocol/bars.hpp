// Security bars: the request packet and the response body walked into a sink.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/codecs.hpp"
#include "protocol/cursor.hpp"
#include "protocol/record.hpp"

namespace pelqo::proto {

inline constexpr std::size_t k_bars_packet_size = 38;
using bars_packet = std::array<std::uint8_t, k_bars_packet_size>;

bars_packet build_security_bars_packet(std::uint16_t category, std::uint16_t market,
                                       std::string_view code, std::uint16_t start,
                                       std::uint16_t count) noexcept;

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

// "2024-03-15 09:35": the year in plain decimal, the other fields at least
// two digits. Writes at most k_bar_datetime_text_max bytes; returns the length.
inline constexpr std::size_t k_bar_datetime_text_max = 5 * 10 + 4;
std::size_t format_bar_datetime(const bar_datetime& dt, char* out) noexcept;

template <class S>
concept bar_sink = requires(S& s, const bar_record& r) {
  { s(r) } -> std::convertible_to<bool>;
};

// Walks a bars body, calling sink(record) per decoded record; a sink that
// returns false stops the walk. A body that ends early ends the records.
// Calls sink.reserve(k) first if the sink has it, with k capped by the bytes.
// Returns false only when the sink stopped it.
template <bar_sink Sink>
bool parse_bars_body(bytes_view body, std::uint16_t category, Sink& sink) {
  byte_cursor cur(body);
  const auto announced = cur.read_u16le();
  if (!announced || *announced == 0) return true;
  const std::size_t n = *announced;
  if constexpr (requires(std::size_t k) { sink.reserve(k); }) {
    const std::size_t fit = cur.remaining() / k_min_bar_record_size;
    sink.reserve(n < fit ? n : fit);
  }
  // Prices are differences in thousandths: open from the previous close,
  // the others from this open. The sums wrap like the server's 64-bit ones.
  std::uint64_t base = 0;
  const std::uint8_t* data = body.data();
  const std::size_t length = body.size();
  std::size_t pos = cur.position();
  for (std::size_t i = 0; i < n; ++i) {
    const auto dt = decode_bar_datetime(category, data, length, pos);
    if (!dt) break;
    pos += 4;
    std::uint64_t diff[4];  // open, close, high, low
    for (auto& d : diff) {
      const auto v = decode_price_varint(data, length, pos);
      d = static_cast<std::uint64_t>(v.value);
      pos = v.position;
    }
    if (length - pos < 8) break;
    const std::uint32_t vol = load_u32le_unchecked(data + pos);
    const std::uint32_t amount = load_u32le_unchecked(data + pos + 4);
    pos += 8;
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
    if (!sink(rec)) return false;
  }
  return true;
}

}  // namespace pelqo::proto
