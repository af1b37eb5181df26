// Security quotes: the request for a list of securities and the parser of
// the snapshot records the server answers with.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/codecs.hpp"
#include "protocol/cursor.hpp"

namespace pelqo::proto {

using quote_entry = std::pair<std::uint8_t, std::string>;

// The length fields (7n + 12) are 16 bits wide: at most 9360 entries fit.
inline constexpr std::size_t k_quote_entry_size = 7;
inline constexpr std::size_t k_max_quote_entries = (0xFFFF - 12) / k_quote_entry_size;

// 22 + 7n bytes. The caller keeps n within k_max_quote_entries.
std::vector<std::uint8_t> build_quotes_packet(std::span<const quote_entry> entries);

struct quote_level {
  double bid, ask;
  std::int64_t bid_vol, ask_vol;
};

struct quote_record {
  std::uint8_t market;
  std::string_view code;  // into the body; empty when the bytes are not UTF-8
  double price, last_close, open, high, low;
  std::int64_t servertime, vol, cur_vol;
  double amount;
  std::int64_t s_vol, b_vol;
  quote_level levels[5];
};

template <class S>
concept quote_sink = requires(S& s, const quote_record& r) {
  { s(r) } -> std::convertible_to<bool>;
};

// The code of a record: its six bytes as UTF-8 with trailing NULs dropped,
// or empty text when they are not well-formed UTF-8.
std::string_view quote_code_text(bytes_view six) noexcept;

// Upper bound on the records a body yields, for reserving: the announced
// count, capped by the bytes there are (no record is shorter than its 9
// leading bytes plus the 4-byte amount).
inline std::size_t quote_records_capacity(bytes_view body) noexcept {
  if (body.size() < 4) return 0;
  const std::size_t count = load_u16le_unchecked(body.data() + 2);
  const std::size_t fit = (body.size() - 4) / 13;
  return count < fit ? count : fit;
}

namespace detail {
// Hundredths as a float: the sum is formed in 64 bits (wrapping), then divided.
inline double hundredths(std::int64_t base, std::int64_t delta) noexcept {
  const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(base) +
                                             static_cast<std::uint64_t>(delta));
  return static_cast<double>(sum) / 100.0;
}
}  // namespace detail

// Walks the body: u16 (not interpreted), u16 count, then the records. A body
// that ends early yields the records finished so far. Returns the number of
// records handed to the sink; stops when the sink returns false.
template <quote_sink Sink>
std::size_t parse_quotes_body(bytes_view body, Sink& sink) {
  if (body.size() < 4) return 0;
  const std::size_t count = load_u16le_unchecked(body.data() + 2);
  byte_cursor cur(body, 4);
  std::size_t emitted = 0;
  while (emitted < count) {
    if (!cur.has(9)) break;
    quote_record r;
    const std::uint8_t* head = cur.here();
    r.market = head[0];
    r.code = quote_code_text(bytes_view(head + 1, 6));
    cur.skip(9);

    const std::int64_t p = read_varint(cur);
    r.price = detail::hundredths(p, 0);
    r.last_close = detail::hundredths(p, read_varint(cur));
    r.open = detail::hundredths(p, read_varint(cur));
    r.high = detail::hundredths(p, read_varint(cur));
    r.low = detail::hundredths(p, read_varint(cur));
    r.servertime = read_varint(cur);
    (void)read_varint(cur);
    r.vol = read_varint(cur);
    r.cur_vol = read_varint(cur);

    // A record cut before its amount is dropped.
    const auto amount = cur.read_u32le();
    if (!amount) break;
    r.amount = decode_volume_float(*amount);
    r.s_vol = read_varint(cur);
    r.b_vol = read_varint(cur);
    (void)read_varint(cur);
    (void)read_varint(cur);

    for (auto& level : r.levels) {
      level.bid = detail::hundredths(p, read_varint(cur));
      level.ask = detail::hundredths(p, read_varint(cur));
      level.bid_vol = read_varint(cur);
      level.ask_vol = read_varint(cur);
    }
    // Trailing fields that this system does not use; each is stepped over
    // only when it is there.
    cur.skip(2);
    for (int i = 0; i < 4; ++i) (void)read_varint(cur);

    if (!sink(static_cast<const quote_record&>(r))) break;
    ++emitted;
    cur.skip(4);
  }
  return emitted;
}

}  // namespace pelqo::proto
