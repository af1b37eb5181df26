// What the daily and minute files share: headerless 32-byte records, and the
// zero-padded decimal fields of their date texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/decimal_text.hpp"

namespace pelqo::reader {

inline constexpr std::size_t k_bar_record_size = 32;

// Whole records in a file of `size` bytes; a truncated last record is ignored.
constexpr std::size_t bar_record_count(std::size_t size) noexcept { return size / k_bar_record_size; }

// Longest text either reader makes: a daily date reaches 12 characters
// ("429496-72-95" from the largest u32), a minute datetime 18
// ("2035-15-31 1092:15" from the largest fields).
inline constexpr std::size_t k_bar_text_capacity = 24;

// A stored integer or float in units of `coeff`, as a value in plain units.
// Every scaled field of every file record goes through here.
inline double scale_value(double stored, double coeff) noexcept { return stored * coeff; }

// The readers write their date fields with the shared decimal writers.
using proto::put_decimal;
using proto::put_two_digits;

}  // namespace pelqo::reader
