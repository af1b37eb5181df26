// Ex-rights and ex-dividend events: the request for one security and the
// parser of its fixed 29-byte event records.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/codecs.hpp"
#include "base/cursor.hpp"
#include "protocol/record.hpp"
#include "protocol/request.hpp"

namespace pelqo::protocol {

inline constexpr std::size_t k_xdxr_packet_size = 21;
inline constexpr std::size_t k_xdxr_header_size = 11;
inline constexpr std::size_t k_xdxr_record_size = 29;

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

// Names of categories 1..14 (UTF-8); index 0 is the name of every other
// number.
inline constexpr std::size_t k_xdxr_named_categories = 14;
inline constexpr std::array<std::string_view, k_xdxr_named_categories + 1> k_xdxr_category_names = {
    "\u672A\u77E5",                          // unknown
    "\u9664\u6743\u9664\u606F",              // 1 ex-rights and ex-dividend
    "\u9001\u914D\u80A1\u4E0A\u5E02",        // 2 bonus or rights shares listed
    "\u975E\u6D41\u901A\u80A1\u4E0A\u5E02",  // 3 non-tradable shares listed
    "\u672A\u77E5\u80A1\u672C\u53D8\u52A8",  // 4 unknown change of share capital
    "\u80A1\u672C\u53D8\u5316",              // 5 change of share capital
    "\u589E\u53D1\u65B0\u80A1",              // 6 additional issue
    "\u80A1\u4EFD\u56DE\u8D2D",              // 7 buy-back
    "\u589E\u53D1\u65B0\u80A1\u4E0A\u5E02",  // 8 additional issue listed
    "\u8F6C\u914D\u80A1\u4E0A\u5E02",        // 9 transferred rights shares listed
    "\u53EF\u8F6C\u503A\u4E0A\u5E02",        // 10 convertible bonds listed
    "\u6269\u7F29\u80A1",                    // 11 split or consolidation
    "\u975E\u6D41\u901A\u80A1\u7F29\u80A1",  // 12 non-tradable shares consolidated
    "\u9001\u8BA4\u8D2D\u6743\u8BC1",        // 13 call warrants
    "\u9001\u8BA4\u6CBD\u6743\u8BC1",        // 14 put warrants
};

// The index into k_xdxr_category_names of a category's name.
constexpr std::size_t xdxr_name_index(std::uint8_t category) noexcept {
  return category >= 1 && category <= k_xdxr_named_categories ? category : 0;
}

struct xdxr_record {
  std::uint32_t year, month, day;
  std::uint8_t category;
  xdxr_group group;
  // Fields A..D read as the group says; fields a group does not carry are 0.
  double a, b, c, d;
};

namespace detail {
// A share count is the packed volume word, except that a raw 0 is exactly 0.
inline double share_count(const std::uint8_t* p) noexcept {
  const std::uint32_t w = base::load_u32le_unchecked(p);
  return w == 0 ? 0.0 : decode_volume_float(w);
}
inline double single(const std::uint8_t* p) noexcept {
  return static_cast<double>(base::load_f32le_unchecked(p));
}
}  // namespace detail

// Every event has its date, category and category name; the group adds the
// fields A..D under its own names. Fields A..D are stored once in the
// record, so several names share an offset.
template <>
struct record_description<xdxr_record> {
  static constexpr std::array fields{
      PELQO_FIELD(xdxr_record, year, u32),
      PELQO_FIELD(xdxr_record, month, u32),
      PELQO_FIELD(xdxr_record, day, u32),
      PELQO_FIELD(xdxr_record, category, u8),
      PELQO_NAMED_FIELD(xdxr_record, category, "name", category_name),
      PELQO_NAMED_FIELD(xdxr_record, a, "fenhong", f64),
      PELQO_NAMED_FIELD(xdxr_record, b, "peigujia", f64),
      PELQO_NAMED_FIELD(xdxr_record, c, "songzhuangu", f64),
      PELQO_NAMED_FIELD(xdxr_record, d, "peigu", f64),
      PELQO_NAMED_FIELD(xdxr_record, c, "suogu", f64),
      PELQO_NAMED_FIELD(xdxr_record, a, "xingquanjia", f64),
      PELQO_NAMED_FIELD(xdxr_record, c, "fenshu", f64),
      PELQO_NAMED_FIELD(xdxr_record, a, "panqianliutong", f64),
      PELQO_NAMED_FIELD(xdxr_record, b, "qianzongguben", f64),
      PELQO_NAMED_FIELD(xdxr_record, c, "panhouliutong", f64),
      PELQO_NAMED_FIELD(xdxr_record, d, "houzongguben", f64),
  };
  // The names a category_name field takes, and which one a category has.
  static constexpr const auto& category_names = k_xdxr_category_names;
  static constexpr std::size_t name_index(std::uint8_t category) noexcept {
    return xdxr_name_index(category);
  }
  // Indexed by xdxr_group: the fields every event has and the group's own.
  static constexpr field_set common =
      fields_named(fields, {"year", "month", "day", "category", "name"});
  static constexpr std::array<field_set, 4> variants{
      common | fields_named(fields, {"fenhong", "peigujia", "songzhuangu", "peigu"}),
      common | fields_named(fields, {"suogu"}),
      common | fields_named(fields, {"xingquanjia", "fenshu"}),
      common | fields_named(fields, {"panqianliutong", "qianzongguben", "panhouliutong",
                                     "houzongguben"}),
  };
  static std::size_t variant_of(const xdxr_record& r) noexcept {
    return static_cast<std::size_t>(r.group);
  }
};

// get_xdxr_info: every ex-rights event of one security.
struct xdxr_request {
  std::uint8_t market;
  std::string_view code;

  using record = xdxr_record;
  std::array<std::uint8_t, k_xdxr_packet_size> packet() const noexcept;

  // Walks the body: 9 bytes not interpreted, u16 count, then whole 29-byte
  // records; a record cut by the end is not emitted. Reserves the announced
  // count, capped by the whole records there are.
  template <record_sink<xdxr_record> Sink>
  walk_end parse(base::bytes_view body, Sink& sink) const {
    base::byte_cursor cur(body);
    if (!cur.skip(k_xdxr_header_size - 2)) return walk_end::finished;
    const auto n = read_record_count(cur, sink, k_xdxr_record_size);
    if (!n) return walk_end::finished;
    for (std::size_t i = 0; i < *n && cur.has(k_xdxr_record_size); ++i) {
      const std::uint8_t* p = cur.here();
      cur.skip(k_xdxr_record_size);
      xdxr_record r{};
      const std::uint32_t date = base::load_u32le_unchecked(p + 8);
      r.year = date / 10000u;
      r.month = date / 100u % 100u;
      r.day = date % 100u;
      r.category = p[12];
      r.group = xdxr_group_of(r.category);
      // Fields A..D at offsets 13, 17, 21 and 25, all read one way.
      const auto read_a_to_d = [&](auto read) {
        r.a = read(p + 13);
        r.b = read(p + 17);
        r.c = read(p + 21);
        r.d = read(p + 25);
      };
      switch (r.group) {
        case xdxr_group::dividend:
          read_a_to_d(detail::single);
          break;
        case xdxr_group::consolidation:
          r.c = detail::single(p + 21);
          break;
        case xdxr_group::warrant:
          r.a = detail::single(p + 13);
          r.c = detail::single(p + 21);
          break;
        case xdxr_group::shares:
          read_a_to_d(detail::share_count);
          break;
      }
      if (!sink(static_cast<const xdxr_record&>(r))) return walk_end::stopped;
    }
    return walk_end::finished;
  }
};

template <>
struct request_description<xdxr_request> {
  static constexpr std::array params{PELQO_PARAM(xdxr_request, market, u8),
                                     PELQO_PARAM(xdxr_request, code, text)};
};

}  // namespace pelqo::protocol
