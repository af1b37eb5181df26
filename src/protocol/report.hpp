// Report file download: the chunk request and its (leading value, data) body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/cursor.hpp"

namespace pelqo::proto {

inline constexpr std::size_t k_report_packet_size = 120;
// Every request asks for this many bytes; the server decides what it sends.
inline constexpr std::uint32_t k_report_chunk_length = 30000;
inline constexpr std::size_t k_report_name_width = 100;

using report_packet = std::array<std::uint8_t, k_report_packet_size>;

report_packet build_report_packet(std::string_view filename, std::uint32_t offset) noexcept;

struct report_chunk {
  std::uint32_t leading;
  bytes_view data;  // a view into the body
};

// A body under 4 bytes is (0, nothing); otherwise the leading u32 and every
// byte after it, whatever that u32 says.
report_chunk parse_report_body(bytes_view body) noexcept;

}  // namespace pelqo::proto
