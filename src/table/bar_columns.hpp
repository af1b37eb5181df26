// The columns of every bars table, from files and servers alike: the
// security (symbol, market, code) where there are several, then `date`
// (date32) for daily and longer intervals or `datetime` (timestamp[s]) for
// intraday ones, then open, high, low, close, volume (shares) and amount as
// float64.
#pragma once

#include <array>
#include <cstddef>

#include "table/security_columns.hpp"
#include "table/table.hpp"

namespace pelqo::table {

inline constexpr std::size_t k_bar_values = 7;  // the time and six figures

constexpr std::array<column_spec, k_bar_values> bar_value_columns(bool intraday) noexcept {
  return {{intraday ? column_spec{"datetime", column_type::timestamp_s}
                    : column_spec{"date", column_type::date32},
           {"open", column_type::f64},
           {"high", column_type::f64},
           {"low", column_type::f64},
           {"close", column_type::f64},
           {"volume", column_type::f64},
           {"amount", column_type::f64}}};
}

constexpr std::array<column_spec, k_security_columns.size() + k_bar_values> bar_columns(
    bool intraday) noexcept {
  std::array<column_spec, k_security_columns.size() + k_bar_values> out{};
  std::size_t i = 0;
  for (const auto& c : k_security_columns) out[i++] = c;
  for (const auto& c : bar_value_columns(intraday)) out[i++] = c;
  return out;
}

inline constexpr auto k_daily_bar_columns = bar_columns(false);
inline constexpr auto k_intraday_bar_columns = bar_columns(true);

}  // namespace pelqo::table
