// Report file download: the chunk request and its (leading value, data) body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/cursor.hpp"
#include "protocol/record.hpp"
#include "protocol/request.hpp"

namespace pelqo::protocol {

inline constexpr std::size_t k_report_packet_size = 120;
// Every request asks for this many bytes; the server decides what it sends.
inline constexpr std::uint32_t k_report_chunk_length = 30000;
inline constexpr std::size_t k_report_name_width = 100;

using report_packet = std::array<std::uint8_t, k_report_packet_size>;

struct report_chunk {
  std::uint32_t leading;
  base::bytes_view data;  // a view into the body
};

// get_report_file: one chunk of a server-side file from `offset`.
struct report_request {
  std::string_view filename;
  std::uint32_t offset;

  using record = report_chunk;
  report_packet packet() const noexcept;

  // Hands on exactly one chunk: for a body under 4 bytes (0, nothing);
  // otherwise the leading u32 and every byte after it, whatever that u32 says.
  template <record_sink<report_chunk> Sink>
  walk_end parse(base::bytes_view body, Sink& sink) const {
    base::byte_cursor cur(body);
    report_chunk c{0, {}};
    if (const auto leading = cur.read_u32le()) c = {*leading, body.subspan(cur.position())};
    return sink(static_cast<const report_chunk&>(c)) ? walk_end::finished : walk_end::stopped;
  }
};

template <>
struct request_description<report_request> {
  static constexpr std::array params{PELQO_PARAM(report_request, filename, text),
                                     PELQO_PARAM(report_request, offset, u32)};
};

}  // namespace pelqo::protocol
