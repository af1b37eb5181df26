// The columns that name a security in every table of several securities:
// `symbol` ("sh600036"), `market` (u8) and `code`, written for a run of rows
// of one security at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "table/table.hpp"

namespace pelqo::table {

inline constexpr std::array<column_spec, 3> k_security_columns{{
    {"symbol", column_type::utf8}, {"market", column_type::u8}, {"code", column_type::utf8}}};

// The market prefix of the terminal's file names, or an empty view for a
// market that has none.
constexpr std::string_view market_prefix(std::uint8_t market) noexcept {
  switch (market) {
    case 0: return "sz";
    case 1: return "sh";
    case 2: return "bj";
    default: return {};
  }
}

// "sh600036"; "7:600036" for a market without a prefix.
inline std::string symbol_of(std::uint8_t market, std::string_view code) {
  const std::string_view prefix = market_prefix(market);
  std::string out = prefix.empty() ? std::to_string(market) + ":" : std::string(prefix);
  out += code;
  return out;
}

// One security as its table rows name it.
struct security_names {
  std::uint8_t market = 0;
  std::string code;
  std::string symbol;
};

// Writes rows [row, row + n) of the columns at `first` (symbol, market,
// code) for one security. `symbol_at` and `code_at` are where the run's
// text starts in each text column: each row's end offset follows from them
// alone, so runs of one table can be written by several threads at once
// (the first offset, 0, is the caller's).
inline void fill_security(table& t, std::size_t first, std::size_t row, std::size_t n,
                          std::size_t symbol_at, std::size_t code_at,
                          const security_names& s) noexcept {
  if (n == 0) return;  // an empty column may have no storage at all
  auto fill_text = [&](column& c, std::size_t at, std::string_view text) noexcept {
    std::uint8_t* bytes = c.text.data();
    with_offsets(c, [&](auto* offsets) {
      using offset_t = std::remove_reference_t<decltype(*offsets)>;
      for (std::size_t r = 0; r < n; ++r, at += text.size()) {
        if (!text.empty()) std::memcpy(bytes + at, text.data(), text.size());
        offsets[row + r + 1] = static_cast<offset_t>(at + text.size());
      }
    });
  };
  fill_text(t.columns[first], symbol_at, s.symbol);
  std::memset(t.columns[first + 1].values_as<std::uint8_t>() + row, s.market, n);
  fill_text(t.columns[first + 2], code_at, s.code);
}

}  // namespace pelqo::table
