// The gb18030 index tables, generated from the index files in data/whatwg.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelqo::text::gbk {

// Two-byte sequences: pointer (lead - 0x81) * 190 + trail offset -> BMP code
// point; every pointer has one.
inline constexpr std::size_t k_two_byte_count = 126 * 190;
extern const std::uint16_t k_two_byte[k_two_byte_count];

// Four-byte sequences: the first pointer of each run and the code point it
// maps to; the pointers that follow map to the following code points.
struct range_entry {
  std::uint32_t pointer;
  std::uint32_t code_point;
};
inline constexpr std::size_t k_range_count = 207;
extern const range_entry k_ranges[k_range_count];

}  // namespace pelqo::text::gbk
