// Finance information: the summary request and its fixed 141-byte record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/cursor.hpp"

namespace pelqo::proto {

inline constexpr std::size_t k_finance_packet_size = 21;
inline constexpr std::size_t k_finance_body_size = 141;
// The run of f32 figures from offset 25 to the end of the record.
inline constexpr std::size_t k_finance_figure_count = 29;

using finance_packet = std::array<std::uint8_t, k_finance_packet_size>;

finance_packet build_finance_packet(std::uint8_t market, std::string_view code) noexcept;

// Amounts travel in units of 10000; the f32 is widened first and the scaling
// done in double. Figures 11 (holder count) and 28 (net assets per share)
// are sent in plain units.
struct finance_record {
  double liutongguben;
  std::uint16_t province;
  std::uint16_t industry;
  std::uint32_t updated_date;
  std::uint32_t ipo_date;
  std::array<double, k_finance_figure_count> figures;  // offsets 25 + 4k
};

// True for the figures sent in plain units.
constexpr bool finance_figure_unscaled(std::size_t k) noexcept { return k == 11 || k == 28; }

// nullopt for a body under 141 bytes; bytes after the record are ignored.
std::optional<finance_record> parse_finance_body(bytes_view body) noexcept;

}  // namespace pelqo::proto
