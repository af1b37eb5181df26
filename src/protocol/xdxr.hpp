// Ex-rights and ex-dividend events: the request for one security and the
// parser of its fixed 29-byte event records.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/codecs.hpp"
#include "protocol/cursor.hpp"

namespace pelqo::proto {

inline constexpr std::size_t k_xdxr_packet_size = 21;
inline constexpr std::size_t k_xdxr_header_size = 11;
inline constexpr std::size_t k_xdxr_record_size = 29;

std::array<std::uint8_t, k_xdxr_packet_size> build_xdxr_packet(std::uint8_t market,
                                                               std::string_view code) noexcept;

// Which fields an event carries, chosen by its category.
enum class xdxr_group : std::uint8_t {
  dividend,       // 1: A, B, C, D as floats
  consolidation,  // 11, 12: C as float
  warrant,        // 13, 14: A and C as floats
  shares,         // every other category: A, B, C, D as share counts
};

constexpr xdxr_group xdxr_group_of(std::uint8_t category) noexcept {
  switch (category) {
    case 1: return xdxr_group::dividend;
    case 11:
    case 12: return xdxr_group::consolidation;
    case 13:
    case 14: return xdxr_group::warrant;
    default: return xdxr_group::shares;
  }
}

// Names of categories 1..14 (UTF-8); every other number is the unknown name.
inline constexpr std::size_t k_xdxr_named_categories = 14;
std::string_view xdxr_category_name(std::uint8_t category) noexcept;

struct xdxr_record {
  std::uint32_t year, month, day;
  std::uint8_t category;
  xdxr_group group;
  // Fields A..D read as the group says; fields a group does not carry are 0.
  double a, b, c, d;
};

template <class S>
concept xdxr_sink = requires(S& s, const xdxr_record& r) {
  { s(r) } -> std::convertible_to<bool>;
};

// The records a body yields: the announced count, capped by the whole
// records there are.
inline std::size_t xdxr_records_capacity(bytes_view body) noexcept {
  if (body.size() < k_xdxr_header_size) return 0;
  const std::size_t count = load_u16le_unchecked(body.data() + 9);
  const std::size_t fit = (body.size() - k_xdxr_header_size) / k_xdxr_record_size;
  return count < fit ? count : fit;
}

namespace detail {
// A share count is the packed volume word, except that a raw 0 is exactly 0.
inline double share_count(const std::uint8_t* p) noexcept {
  const std::uint32_t w = load_u32le_unchecked(p);
  return w == 0 ? 0.0 : decode_volume_float(w);
}
inline double single(const std::uint8_t* p) noexcept {
  return static_cast<double>(load_f32le_unchecked(p));
}
}  // namespace detail

// Walks the body: 9 bytes not interpreted, u16 count, then whole 29-byte
// records; a record cut by the end is not emitted. Returns the number of
// records handed to the sink; stops when the sink returns false.
template <xdxr_sink Sink>
std::size_t parse_xdxr_body(bytes_view body, Sink& sink) {
  if (body.size() < k_xdxr_header_size) return 0;
  const std::size_t count = load_u16le_unchecked(body.data() + 9);
  std::size_t pos = k_xdxr_header_size;
  std::size_t emitted = 0;
  while (emitted < count && body.size() - pos >= k_xdxr_record_size) {
    const std::uint8_t* p = body.data() + pos;
    xdxr_record r{};
    const std::uint32_t date = load_u32le_unchecked(p + 8);
    r.year = date / 10000u;
    r.month = date / 100u % 100u;
    r.day = date % 100u;
    r.category = p[12];
    r.group = xdxr_group_of(r.category);
    switch (r.group) {
      case xdxr_group::dividend:
        r.a = detail::single(p + 13);
        r.b = detail::single(p + 17);
        r.c = detail::single(p + 21);
        r.d = detail::single(p + 25);
        break;
      case xdxr_group::consolidation:
        r.c = detail::single(p + 21);
        break;
      case xdxr_group::warrant:
        r.a = detail::single(p + 13);
        r.c = detail::single(p + 21);
        break;
      case xdxr_group::shares:
        r.a = detail::share_count(p + 13);
        r.b = detail::share_count(p + 17);
        r.c = detail::share_count(p + 21);
        r.d = detail::share_count(p + 25);
        break;
    }
    if (!sink(static_cast<const xdxr_record&>(r))) break;
    ++emitted;
    pos += k_xdxr_record_size;
  }
  return emitted;
}

}  // namespace pelqo::proto
