// The two bar-file record decoders over arbitrary file contents: whole
// records only, each date text within its capacity and reading back as the
// record's own fields.
#include <cstdio>
#include <string>

#include "check.hpp"
#include "reader/day_file.hpp"
#include "protocol/bars.hpp"
#include "reader/minute_file.hpp"
#include "table/calendar.hpp"
#include "table/record_columns.hpp"

using namespace pelqo::reader;

namespace {

const day_scaling k_unit{day_coeffs{1.0, 1.0}};

// The table's typed date against the fields the text shows: null exactly
// when they name no day of years 1-9999, else that very day.
void check_typed_day(std::uint32_t y, unsigned m, unsigned d, std::int64_t days, bool null) {
  using namespace pelqo::table;
  FUZZ_CHECK(null == !is_calendar_day(y, m, d));
  if (!null) {
    const civil_day c = civil_from_days(days);
    FUZZ_CHECK(c.year == y && c.month == m && c.day == d);
  }
}

void check_day(const std::uint8_t* p) {
  const day_bar r = decode_day_bar_unchecked(p, k_unit);
  FUZZ_CHECK(r.date == pelqo::base::load_u32le_unchecked(p));
  FUZZ_CHECK(r.volume == static_cast<double>(pelqo::base::load_u32le_unchecked(p + 24)));
  using pelqo::protocol::value_kind;
  std::vector<char> buf(pelqo::protocol::k_calendar_text_max);
  const std::size_t n = pelqo::protocol::format_calendar(
      pelqo::protocol::value_form::date,
      pelqo::protocol::kind_traits<value_kind::day_date>::civil(r.date), buf.data());
  FUZZ_CHECK(n <= buf.size());
  const std::string text(buf.data(), n);
  unsigned y, m, d;
  char tail;
  FUZZ_CHECK(std::sscanf(text.c_str(), "%u-%u-%u%c", &y, &m, &d, &tail) == 3);
  FUZZ_CHECK(y == r.date / 10000 && m == r.date % 10000 / 100 && d == r.date % 100);
  const std::int32_t days = pelqo::table::day_date_days(r.date);
  check_typed_day(y, m, d, days, days == pelqo::table::k_null_date);
  FUZZ_CHECK(text.size() >= 7 && text[text.size() - 3] == '-' && text[text.size() - 6] == '-');
}

// The date word as terminals write it: (year - 2004) * 2048 + month * 100 + day.
void check_minute(const std::uint8_t* p) {
  const pelqo::protocol::bar_datetime r = decode_minute_bar_unchecked(p).datetime;
  const unsigned word = pelqo::base::load_u16le_unchecked(p);
  const unsigned minutes = pelqo::base::load_u16le_unchecked(p + 2);
  std::vector<char> buf(pelqo::protocol::k_calendar_text_max);
  const std::size_t n =
      pelqo::protocol::format_calendar(pelqo::protocol::value_form::timestamp, r, buf.data());
  FUZZ_CHECK(n <= buf.size());
  const std::string text(buf.data(), n);
  unsigned y, mo, d, h, mi;
  char tail;
  FUZZ_CHECK(std::sscanf(text.c_str(), "%u-%u-%u %u:%u%c", &y, &mo, &d, &h, &mi, &tail) == 5);
  FUZZ_CHECK((y - 2004) * 2048 + mo * 100 + d == word && mo <= 20 && d <= 99);
  FUZZ_CHECK(h * 60 + mi == minutes && mi < 60);
  const std::int64_t when = pelqo::table::bar_time_seconds(r);
  const bool null = when == pelqo::table::k_null_time;
  FUZZ_CHECK(null == (!pelqo::table::is_calendar_day(y, mo, d) || h >= 24));
  if (!null) {
    const std::int64_t days = when / 86400;
    check_typed_day(y, mo, d, days, false);
    FUZZ_CHECK(when % 86400 == std::int64_t{h} * 3600 + std::int64_t{mi} * 60);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = pelqo::fuzz::exact_copy(data, size);
  const std::size_t n = bar_record_count(file.size());
  FUZZ_CHECK(n * k_bar_record_size <= size && size - n * k_bar_record_size < k_bar_record_size);
  // Each record is decoded on its own, so a sample shows what all would:
  // every record of a short file, else 16 spread over it from an offset the
  // input picks.
  const std::size_t step = n > 16 ? (n + 15) / 16 : 1;
  for (std::size_t i = n > 16 ? data[0] % step : 0; i < n; i += step) {
    check_day(file.data() + i * k_bar_record_size);
    check_minute(file.data() + i * k_bar_record_size);
  }
  return 0;
}
