// Tick-by-tick transactions: the request for one security and the parser of
// the tick records.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/codecs.hpp"
#include "protocol/cursor.hpp"

namespace pelqo::proto {

inline constexpr std::size_t k_transactions_packet_size = 24;

std::array<std::uint8_t, k_transactions_packet_size> build_transactions_packet(
    std::uint16_t market, std::string_view code, std::uint16_t start, std::uint16_t count) noexcept;

struct transaction_record {
  std::uint32_t hour, minute;  // minutes since midnight split; not range-checked
  double price;
  std::int64_t vol, num, buyorsell;
};

template <class S>
concept transaction_sink = requires(S& s, const transaction_record& r) {
  { s(r) } -> std::convertible_to<bool>;
};

// Upper bound on the records a body yields, for reserving: the announced
// count, capped by the bytes there are (no record is shorter than its 2-byte
// time).
inline std::size_t transaction_records_capacity(bytes_view body) noexcept {
  if (body.size() < 2) return 0;
  const std::size_t count = load_u16le_unchecked(body.data());
  const std::size_t fit = (body.size() - 2) / 2;
  return count < fit ? count : fit;
}

// Walks the body: u16 count, then the records. Prices are a running sum of
// differences in hundredths. A record needs only its time: the server omits
// trailing fields, and a missing varint reads as 0. Returns the number of
// records handed to the sink; stops when the sink returns false.
template <transaction_sink Sink>
std::size_t parse_transactions_body(bytes_view body, Sink& sink) {
  if (body.size() < 2) return 0;
  const std::size_t count = load_u16le_unchecked(body.data());
  byte_cursor cur(body, 2);
  std::uint64_t sum = 0;  // wrapping 64-bit sum
  std::size_t emitted = 0;
  while (emitted < count) {
    const auto time = cur.read_u16le();
    if (!time) break;
    transaction_record r;
    r.hour = *time / 60u;
    r.minute = *time % 60u;
    sum += static_cast<std::uint64_t>(read_varint(cur));
    r.price = static_cast<double>(static_cast<std::int64_t>(sum)) / 100.0;
    r.vol = read_varint(cur);
    r.num = read_varint(cur);
    r.buyorsell = read_varint(cur);
    (void)read_varint(cur);
    if (!sink(static_cast<const transaction_record&>(r))) break;
    ++emitted;
  }
  return emitted;
}

}  // namespace pelqo::proto
