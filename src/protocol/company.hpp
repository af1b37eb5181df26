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
#include "text/decode.hpp"
#include "base/cursor.hpp"
#include "protocol/record.hpp"
#include "protocol/request.hpp"

namespace pelqo::protocol {

inline constexpr std::size_t k_company_category_packet_size = 24;
inline constexpr std::size_t k_company_content_packet_size = 114;
inline constexpr std::size_t k_company_filename_width = 80;

using company_category_packet = std::array<std::uint8_t, k_company_category_packet_size>;
using company_content_packet = std::array<std::uint8_t, k_company_content_packet_size>;

// One entry of the table of contents: a GBK display name, the UTF-8 name of
// the server-side file, and the slice of that file the entry covers.
struct company_category_entry {
  std::string name;
  std::string filename;
  std::uint32_t start;
  std::uint32_t length;
};

inline constexpr std::size_t k_company_entry_size = 152;

template <>
struct record_description<company_category_entry> {
  static constexpr std::array fields{
      PELQO_FIELD(company_category_entry, name, string),
      PELQO_FIELD(company_category_entry, filename, string),
      PELQO_FIELD(company_category_entry, start, u32),
      PELQO_FIELD(company_category_entry, length, u32),
  };
};

company_category_entry decode_company_category_entry_unchecked(const std::uint8_t* p);

// A slice of a company information file, decoded from GBK.
struct company_text {
  std::string text;  // UTF-8
};

// get_company_info_category: the table of contents of one security's files.
struct company_category_request {
  std::uint16_t market;
  std::string_view code;

  using record = company_category_entry;
  company_category_packet packet() const noexcept;

  // Walks the body: u16 count, then whole 152-byte entries; an entry cut by
  // the end is not emitted. Reserves the announced count, capped by the whole
  // entries there are.
  template <record_sink<company_category_entry> Sink>
  walk_end parse(base::bytes_view body, Sink& sink) const {
    base::byte_cursor cur(body);
    const auto announced = cur.read_u16le();
    if (!announced) return walk_end::finished;
    const std::size_t n = std::min<std::size_t>(*announced, cur.remaining() / k_company_entry_size);
    reserve_in(sink, n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint8_t* p = cur.here();
      cur.skip(k_company_entry_size);
      if (!sink(decode_company_category_entry_unchecked(p))) return walk_end::stopped;
    }
    return walk_end::finished;
  }
};

template <>
struct request_description<company_category_request> {
  static constexpr std::array params{PELQO_PARAM(company_category_request, market, u16),
                                     PELQO_PARAM(company_category_request, code, text)};
};

// get_company_info_content: `length` bytes of one file from `start`.
struct company_content_request {
  std::uint16_t market;
  std::string_view code;
  std::string_view filename;
  std::uint32_t start;
  std::uint32_t length;

  using record = company_text;
  company_content_packet packet() const noexcept;

  // Hands on exactly one company_text: up to n bytes from offset 12 (n is the
  // u16 at offset 10), fewer if the body ends first, nothing for a body under
  // 12 bytes. Zero bytes inside the text are part of it.
  template <record_sink<company_text> Sink>
  walk_end parse(base::bytes_view body, Sink& sink) const {
    base::byte_cursor cur(body);
    std::size_t n = 0;
    if (cur.skip(10)) {
      n = cur.read_u16le().value_or(0);
      n = std::min(n, cur.remaining());
    }
    const company_text t{text::decode_server_text(cur.here(), n)};
    return sink(t) ? walk_end::finished : walk_end::stopped;
  }
};

template <>
struct request_description<company_content_request> {
  static constexpr std::array params{
      PELQO_PARAM(company_content_request, market, u16),
      PELQO_PARAM(company_content_request, code, text),
      PELQO_PARAM(company_content_request, filename, text),
      PELQO_PARAM(company_content_request, start, u32),
      PELQO_PARAM(company_content_request, length, u32),
  };
};

}  // namespace pelqo::protocol
