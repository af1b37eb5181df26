// Finance information: the summary request and its fixed 141-byte record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/cursor.hpp"
#include "protocol/record.hpp"
#include "protocol/request.hpp"

namespace pelqo::protocol {

inline constexpr std::size_t k_finance_packet_size = 21;
inline constexpr std::size_t k_finance_body_size = 141;
// The run of f32 figures from offset 25 to the end of the record.
inline constexpr std::size_t k_finance_figure_count = 29;

using finance_packet = std::array<std::uint8_t, k_finance_packet_size>;

// Amounts travel in units of 10000; the f32 is widened first and the scaling
// done in double. Figures 11 (holder count) and 28 (net assets per share)
// are sent in plain units.
struct finance_record {
  double liutongguben;
  std::uint16_t province;
  std::uint16_t industry;
  std::uint32_t updated_date;
  std::uint32_t ipo_date;
  double figures[k_finance_figure_count];  // offsets 25 + 4k
};

// True for the figures sent in plain units.
constexpr bool finance_figure_unscaled(std::size_t k) noexcept { return k == 11 || k == 28; }

// The record of a body of at least 141 bytes; bytes after it are ignored.
finance_record decode_finance_record_unchecked(const std::uint8_t* p) noexcept;

// The body's fields in wire order. A finance answer also names its market
// and code, which are the request's own: they are not in the body.
template <>
struct record_description<finance_record> {
  static constexpr std::array fields{
      PELQO_FIELD(finance_record, liutongguben, f64),
      PELQO_FIELD(finance_record, province, u16),
      PELQO_FIELD(finance_record, industry, u16),
      PELQO_FIELD(finance_record, updated_date, u32),
      PELQO_FIELD(finance_record, ipo_date, u32),
      PELQO_NAMED_FIELD(finance_record, figures[0], "zongguben", f64),
      PELQO_NAMED_FIELD(finance_record, figures[1], "guojiagu", f64),
      PELQO_NAMED_FIELD(finance_record, figures[2], "faqirenfarengu", f64),
      PELQO_NAMED_FIELD(finance_record, figures[3], "farengu", f64),
      PELQO_NAMED_FIELD(finance_record, figures[4], "bgu", f64),
      PELQO_NAMED_FIELD(finance_record, figures[5], "hgu", f64),
      PELQO_NAMED_FIELD(finance_record, figures[6], "zhigonggu", f64),
      PELQO_NAMED_FIELD(finance_record, figures[7], "zongzichan", f64),
      PELQO_NAMED_FIELD(finance_record, figures[8], "liudongzichan", f64),
      PELQO_NAMED_FIELD(finance_record, figures[9], "gudingzichan", f64),
      PELQO_NAMED_FIELD(finance_record, figures[10], "wuxingzichan", f64),
      PELQO_NAMED_FIELD(finance_record, figures[11], "gudongrenshu", f64),
      PELQO_NAMED_FIELD(finance_record, figures[12], "liudongfuzhai", f64),
      PELQO_NAMED_FIELD(finance_record, figures[13], "changqifuzhai", f64),
      PELQO_NAMED_FIELD(finance_record, figures[14], "zibengongjijin", f64),
      PELQO_NAMED_FIELD(finance_record, figures[15], "jingzichan", f64),
      PELQO_NAMED_FIELD(finance_record, figures[16], "zhuyingshouru", f64),
      PELQO_NAMED_FIELD(finance_record, figures[17], "zhuyinglirun", f64),
      PELQO_NAMED_FIELD(finance_record, figures[18], "yingshouzhangkuan", f64),
      PELQO_NAMED_FIELD(finance_record, figures[19], "yingyelirun", f64),
      PELQO_NAMED_FIELD(finance_record, figures[20], "touzishouyu", f64),
      PELQO_NAMED_FIELD(finance_record, figures[21], "jingyingxianjinliu", f64),
      PELQO_NAMED_FIELD(finance_record, figures[22], "zongxianjinliu", f64),
      PELQO_NAMED_FIELD(finance_record, figures[23], "cunhuo", f64),
      PELQO_NAMED_FIELD(finance_record, figures[24], "lirunzonghe", f64),
      PELQO_NAMED_FIELD(finance_record, figures[25], "shuihoulirun", f64),
      PELQO_NAMED_FIELD(finance_record, figures[26], "jinglirun", f64),
      PELQO_NAMED_FIELD(finance_record, figures[27], "weifenpeilirun", f64),
      PELQO_NAMED_FIELD(finance_record, figures[28], "meigujingzichan", f64),
  };
  static_assert(fields.size() == 5 + k_finance_figure_count);
};

// get_finance_info: the financial summary of one security.
struct finance_request {
  std::uint8_t market;
  std::string_view code;

  using record = finance_record;
  finance_packet packet() const noexcept;

  // Hands on the one record of a body, or nothing for a body under 141 bytes.
  template <record_sink<finance_record> Sink>
  walk_end parse(base::bytes_view body, Sink& sink) const {
    base::byte_cursor cur(body);
    if (!cur.has(k_finance_body_size)) return walk_end::finished;
    reserve_in(sink, 1);
    return sink(decode_finance_record_unchecked(cur.here())) ? walk_end::finished
                                                              : walk_end::stopped;
  }
};

template <>
struct request_description<finance_request> {
  static constexpr std::array params{PELQO_PARAM(finance_request, market, u8),
                                     PELQO_PARAM(finance_request, code, text)};
};

}  // namespace pelqo::protocol
