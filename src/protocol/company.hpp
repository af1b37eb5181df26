// Company information files: the table of contents and the text slices.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/codecs.hpp"
#include "protocol/cursor.hpp"

namespace pelqo::proto {

inline constexpr std::size_t k_company_category_packet_size = 24;
inline constexpr std::size_t k_company_content_packet_size = 114;
inline constexpr std::size_t k_company_filename_width = 80;

using company_category_packet = std::array<std::uint8_t, k_company_category_packet_size>;
using company_content_packet = std::array<std::uint8_t, k_company_content_packet_size>;

company_category_packet build_company_category_packet(std::uint16_t market,
                                                      std::string_view code) noexcept;
company_content_packet build_company_content_packet(std::uint16_t market, std::string_view code,
                                                    std::string_view filename, std::uint32_t start,
                                                    std::uint32_t length) noexcept;

// One entry of the table of contents: a GBK display name, the UTF-8 name of
// the server-side file, and the slice of that file the entry covers.
struct company_category_entry {
  std::string name;
  std::string filename;
  std::uint32_t start;
  std::uint32_t length;
};

inline constexpr std::size_t k_company_entry_size = 152;

template <class S>
concept company_category_sink = requires(S& s, const company_category_entry& e) {
  { s(e) } -> std::convertible_to<bool>;
};

// The number of entries parse_company_category_body emits: the announced
// count, but only as many entries as lie wholly inside the body.
inline std::size_t company_category_entry_count(bytes_view body) noexcept {
  if (body.size() < 2) return 0;
  const std::size_t announced = load_u16le_unchecked(body.data());
  return std::min(announced, (body.size() - 2) / k_company_entry_size);
}

company_category_entry decode_company_category_entry_unchecked(const std::uint8_t* p);

// Emits each complete entry in wire order; stops early when the sink
// returns false.
template <company_category_sink Sink>
void parse_company_category_body(bytes_view body, Sink&& sink) {
  const std::size_t n = company_category_entry_count(body);
  for (std::size_t k = 0; k < n; ++k) {
    if (!sink(decode_company_category_entry_unchecked(body.data() + 2 + k * k_company_entry_size)))
      return;
  }
}

// The text bytes of a content body: up to n bytes from offset 12, fewer if
// the body ends first; nothing for a body under 12 bytes. Zero bytes inside
// the text are part of it.
bytes_view company_content_bytes(bytes_view body) noexcept;

}  // namespace pelqo::proto
