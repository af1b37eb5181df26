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
#include "base/cursor.hpp"
#include "protocol/record.hpp"
#include "protocol/request.hpp"

namespace pelqo::protocol {

// The length fields (7n + 12) are 16 bits wide: at most 9360 entries fit.
inline constexpr std::size_t k_quote_entry_size = 7;
inline constexpr std::size_t k_max_quote_entries = (0xFFFF - 12) / k_quote_entry_size;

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

// The code of a record: its six bytes as UTF-8 with trailing NULs dropped,
// or empty text when they are not well-formed UTF-8.
std::string_view quote_code_text(base::bytes_view six) noexcept;

namespace detail {
// Hundredths as a float: the sum is formed in 64 bits (wrapping), then divided.
inline double hundredths(std::int64_t base, std::int64_t delta) noexcept {
  const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(base) +
                                             static_cast<std::uint64_t>(delta));
  return static_cast<double>(sum) / 100.0;
}
}  // namespace detail

// The smallest record: its 9 leading bytes and the 4-byte amount. Caps a
// reserve taken from the wire count.
inline constexpr std::size_t k_min_quote_record_size = 13;

// The ladder runs level by level: bid, ask, bid volume, ask volume.
template <>
struct record_description<quote_record> {
  static constexpr std::array fields{
      PELQO_FIELD(quote_record, market, u8),      PELQO_FIELD(quote_record, code, text),
      PELQO_FIELD(quote_record, price, f64),      PELQO_FIELD(quote_record, last_close, f64),
      PELQO_FIELD(quote_record, open, f64),       PELQO_FIELD(quote_record, high, f64),
      PELQO_FIELD(quote_record, low, f64),        PELQO_FIELD(quote_record, servertime, i64),
      PELQO_FIELD(quote_record, vol, i64),        PELQO_FIELD(quote_record, cur_vol, i64),
      PELQO_FIELD(quote_record, amount, f64),     PELQO_FIELD(quote_record, s_vol, i64),
      PELQO_FIELD(quote_record, b_vol, i64),
      PELQO_NAMED_FIELD(quote_record, levels[0].bid, "bid1", f64),
      PELQO_NAMED_FIELD(quote_record, levels[0].ask, "ask1", f64),
      PELQO_NAMED_FIELD(quote_record, levels[0].bid_vol, "bid_vol1", i64),
      PELQO_NAMED_FIELD(quote_record, levels[0].ask_vol, "ask_vol1", i64),
      PELQO_NAMED_FIELD(quote_record, levels[1].bid, "bid2", f64),
      PELQO_NAMED_FIELD(quote_record, levels[1].ask, "ask2", f64),
      PELQO_NAMED_FIELD(quote_record, levels[1].bid_vol, "bid_vol2", i64),
      PELQO_NAMED_FIELD(quote_record, levels[1].ask_vol, "ask_vol2", i64),
      PELQO_NAMED_FIELD(quote_record, levels[2].bid, "bid3", f64),
      PELQO_NAMED_FIELD(quote_record, levels[2].ask, "ask3", f64),
      PELQO_NAMED_FIELD(quote_record, levels[2].bid_vol, "bid_vol3", i64),
      PELQO_NAMED_FIELD(quote_record, levels[2].ask_vol, "ask_vol3", i64),
      PELQO_NAMED_FIELD(quote_record, levels[3].bid, "bid4", f64),
      PELQO_NAMED_FIELD(quote_record, levels[3].ask, "ask4", f64),
      PELQO_NAMED_FIELD(quote_record, levels[3].bid_vol, "bid_vol4", i64),
      PELQO_NAMED_FIELD(quote_record, levels[3].ask_vol, "ask_vol4", i64),
      PELQO_NAMED_FIELD(quote_record, levels[4].bid, "bid5", f64),
      PELQO_NAMED_FIELD(quote_record, levels[4].ask, "ask5", f64),
      PELQO_NAMED_FIELD(quote_record, levels[4].bid_vol, "bid_vol5", i64),
      PELQO_NAMED_FIELD(quote_record, levels[4].ask_vol, "ask_vol5", i64),
  };
};

// get_security_quotes: one snapshot per security, all in one request. The
// caller keeps the list within k_max_quote_entries.
struct quotes_request {
  std::vector<market_code> stock_list;

  using record = quote_record;
  // 22 + 7n bytes.
  std::vector<std::uint8_t> packet() const;

  // Walks the body: u16 (not interpreted), u16 count, then the records. A body
  // that ends early yields the records finished so far. Reserves the announced
  // count, capped by the bytes there are.
  template <record_sink<quote_record> Sink>
  walk_end parse(base::bytes_view body, Sink& sink) const {
    base::byte_cursor cur(body);
    if (!cur.skip(2)) return walk_end::finished;
    const auto n = read_record_count(cur, sink, k_min_quote_record_size);
    if (!n) return walk_end::finished;
    for (std::size_t i = 0; i < *n; ++i) {
      if (!cur.has(9)) break;
      quote_record r;
      const std::uint8_t* head = cur.here();
      r.market = head[0];
      r.code = quote_code_text(base::bytes_view(head + 1, 6));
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
      for (int k = 0; k < 4; ++k) (void)read_varint(cur);

      if (!sink(static_cast<const quote_record&>(r))) return walk_end::stopped;
      cur.skip(4);
    }
    return walk_end::finished;
  }
};

template <>
struct request_description<quotes_request> {
  static constexpr std::array params{PELQO_PARAM(quotes_request, stock_list, market_code_list)};
};

}  // namespace pelqo::protocol
