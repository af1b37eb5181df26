// Dropping rows in place, against the copying take_rows as the oracle: text
// moved down with its offsets, validity bits moved across byte boundaries,
// and the time range's edges (days counted by their midnights).
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "table/row_filter.hpp"

namespace {

using namespace pelqo::table;

// Rows whose i % 5 == 2 hold nulls in code and day; codes of 0 to 3 letters,
// with 32-bit offsets or 64-bit ones.
table rows(int n, column_type text = column_type::utf8) {
  const column_spec schema[] = {{"code", text}, {"day", column_type::date32},
                                {"x", column_type::f64}, {"m", column_type::u8}};
  table_builder b(schema);
  for (int i = 0; i < n; ++i) {
    if (i % 5 == 2) {
      b[0].push_null();
      b[1].push_null();
    } else {
      b[0].push_text(std::string(static_cast<std::size_t>(i % 4), static_cast<char>('a' + i % 26)));
      b[1].push(std::int32_t{i - 20});
    }
    b[2].push(i * 0.25);
    b[3].push(static_cast<std::uint8_t>(i));
  }
  auto t = std::move(b).finish();
  CHECK(t.ok());
  return std::move(t).value();
}

void check_same(const table& got, const table& want) {
  CHECK(got.rows == want.rows);
  for (std::size_t c = 0; c < want.columns.size(); ++c) {
    const column& g = got.columns[c];
    const column& w = want.columns[c];
    CHECK(g.type == w.type && g.length == w.length && g.null_count == w.null_count);
    CHECK(g.validity.empty() == w.validity.empty());
    for (std::int64_t r = 0; r < w.length; ++r) {
      CHECK(g.is_valid(r) == w.is_valid(r));
      if (is_text(w.type)) {
        CHECK(g.text_at(r) == w.text_at(r));
      } else {
        const std::size_t width = info(w.type).width;
        CHECK(std::memcmp(g.values.data() + static_cast<std::size_t>(r) * width,
                          w.values.data() + static_cast<std::size_t>(r) * width, width) == 0);
      }
    }
  }
  CHECK(text_is_sound(got.columns[0]));
}

}  // namespace

TEST(keep_rows_equals_taking_the_kept_rows) {
  const int n = 61;
  // A run dropped across bitmap bytes, every third row, and the last row.
  std::vector<std::uint8_t> keep(n, 1);
  std::vector<std::int64_t> kept;
  for (int r = 0; r < n; ++r) {
    if ((r >= 6 && r < 19) || r % 3 == 1 || r == n - 1) keep[static_cast<std::size_t>(r)] = 0;
    if (keep[static_cast<std::size_t>(r)]) kept.push_back(r);
  }
  for (const column_type text : {column_type::utf8, column_type::large_utf8}) {
    table t = rows(n, text);
    auto want = take_rows(rows(n, text), kept);
    CHECK(want.ok());
    keep_rows(t, keep);
    check_same(t, want.value());
  }

  // Keeping only rows without nulls leaves no bitmap.
  table u = rows(n);
  std::vector<std::uint8_t> valid(n);
  for (int r = 0; r < n; ++r) valid[static_cast<std::size_t>(r)] = r % 5 != 2;
  keep_rows(u, valid);
  CHECK(u.columns[0].null_count == 0 && u.columns[0].validity.empty());
  std::vector<std::uint8_t> none(static_cast<std::size_t>(u.rows), 0);
  keep_rows(u, none);
  CHECK(u.rows == 0 && u.columns[0].length == 0 && text_is_sound(u.columns[0]));
}

TEST(keep_in_range_counts_a_day_by_its_midnight) {
  const table t = rows(41);  // days -20 to 20, a null every fifth row
  const column& day = t.columns[1];
  std::vector<std::uint8_t> keep(41, 1);
  // From a second after the midnight of day -4 (so from day -3) to the last
  // second of day 4.
  keep_in_range(day, -4 * 86400 + 1, 5 * 86400 - 1, keep);
  for (std::int64_t r = 0; r < 41; ++r) {
    const bool in = day.is_valid(r) && r - 20 >= -3 && r - 20 <= 4;
    CHECK((keep[static_cast<std::size_t>(r)] != 0) == in);
  }

  column_builder seconds("t", column_type::timestamp_s);
  for (std::int64_t s : {-86401LL, -1LL, 0LL, 59LL, 60LL}) seconds.push(s);
  seconds.push_null();
  auto c = std::move(seconds).finish();
  CHECK(c.ok());
  std::vector<std::uint8_t> within(6, 1);
  keep_in_range(c.value(), -1, 59, within);
  CHECK((within == std::vector<std::uint8_t>{0, 1, 1, 1, 0, 0}));
}
