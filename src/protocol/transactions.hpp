// Tick-by-tick transactions: the request for one security and the parser of
// the tick records.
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

inline constexpr std::size_t k_transactions_packet_size = 24;

struct transaction_record {
  std::uint16_t time;  // minutes since midnight, not range-checked
  double price;
  std::int64_t vol, num, buyorsell;
};

template <>
struct record_description<transaction_record> {
  static constexpr std::array fields{
      PELQO_FIELD(transaction_record, time, clock_minutes),
      PELQO_FIELD(transaction_record, price, f64),
      PELQO_FIELD(transaction_record, vol, i64),
      PELQO_FIELD(transaction_record, num, i64),
      PELQO_FIELD(transaction_record, buyorsell, i64),
  };
};

// The smallest record: its 2-byte time. Caps a reserve taken from the wire
// count.
inline constexpr std::size_t k_min_transaction_record_size = 2;

// get_transaction_data: up to `count` ticks of one security from `start` back.
struct transactions_request {
  std::uint16_t market;
  std::string_view code;
  std::uint16_t start;
  std::uint16_t count;

  using record = transaction_record;
  std::array<std::uint8_t, k_transactions_packet_size> packet() const noexcept;

  // Walks the body: u16 count, then the records. Prices are a running sum of
  // differences in hundredths. A record needs only its time: the server omits
  // trailing fields, and a missing varint reads as 0. Reserves the announced
  // count, capped by the bytes there are.
  template <record_sink<transaction_record> Sink>
  walk_end parse(base::bytes_view body, Sink& sink) const {
    base::byte_cursor cur(body);
    const auto n = read_record_count(cur, sink, k_min_transaction_record_size);
    if (!n) return walk_end::finished;
    std::uint64_t sum = 0;  // wrapping 64-bit sum
    for (std::size_t i = 0; i < *n; ++i) {
      const auto time = cur.read_u16le();
      if (!time) break;
      transaction_record r;
      r.time = *time;
      sum += static_cast<std::uint64_t>(read_varint(cur));
      r.price = static_cast<double>(static_cast<std::int64_t>(sum)) / 100.0;
      r.vol = read_varint(cur);
      r.num = read_varint(cur);
      r.buyorsell = read_varint(cur);
      (void)read_varint(cur);
      if (!sink(static_cast<const transaction_record&>(r))) return walk_end::stopped;
    }
    return walk_end::finished;
  }
};

template <>
struct request_description<transactions_request> {
  static constexpr std::array params{
      PELQO_PARAM(transactions_request, market, u16), PELQO_PARAM(transactions_request, code, text),
      PELQO_PARAM(transactions_request, start, u16), PELQO_PARAM(transactions_request, count, u16),
  };
};

}  // namespace pelqo::protocol
