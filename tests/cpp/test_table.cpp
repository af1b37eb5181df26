// Native tables where Python cannot reach them: growing builders with nulls
// at byte boundaries, joining chunks, the calendar both ways, the Arrow
// export's ownership (children moved out and released after the parent).
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "check.hpp"
#include "protocol/bars.hpp"
#include "table/arrow_export.hpp"
#include "table/calendar.hpp"
#include "table/record_columns.hpp"

namespace {

using namespace pelqo::table;

constexpr column_spec k_schema[] = {{"code", column_type::utf8}, {"x", column_type::f64},
                                    {"t", column_type::timestamp_s}};
// The same columns with 64-bit text offsets.
constexpr column_spec k_wide_schema[] = {{"code", column_type::large_utf8},
                                         {"x", column_type::f64},
                                         {"t", column_type::timestamp_s}};

table chunk(int first, int n, std::span<const column_spec> schema = k_schema) {
  table_builder b(schema);
  for (int i = first; i < first + n; ++i) {
    if (i % 7 == 3) {
      b[0].push_null();
      b[2].push_null();
    } else {
      b[0].push_text(std::string(static_cast<std::size_t>(i % 4), static_cast<char>('a' + i % 26)));
      b[2].push(std::int64_t{i} * 60);
    }
    b[1].push(i * 0.5);
  }
  auto t = std::move(b).finish();
  CHECK(t.ok());
  return std::move(t).value();
}

void check_rows(const table& t, int first) {
  for (std::int64_t r = 0; r < t.rows; ++r) {
    const int i = first + static_cast<int>(r);
    const bool null = i % 7 == 3;
    CHECK(t.columns[0].is_valid(r) == !null);
    CHECK(t.columns[2].is_valid(r) == !null);
    CHECK(t.columns[1].is_valid(r));
    CHECK(t.columns[1].values_as<double>()[r] == i * 0.5);
    if (!null) {
      CHECK(t.columns[0].text_at(r) ==
            std::string(static_cast<std::size_t>(i % 4), static_cast<char>('a' + i % 26)));
      CHECK(t.columns[2].values_as<std::int64_t>()[r] == std::int64_t{i} * 60);
    } else {
      CHECK(t.columns[0].text_at(r).empty());
      CHECK(t.columns[2].values_as<std::int64_t>()[r] == k_null_time);
    }
  }
}

}  // namespace

TEST(builder_rows_and_nulls_across_bitmap_bytes) {
  for (int n : {0, 1, 3, 4, 8, 9, 17, 1000}) {
    const table t = chunk(0, n);
    CHECK(t.rows == n);
    std::int64_t nulls = 0;
    for (int i = 0; i < n; ++i) nulls += i % 7 == 3;
    CHECK(t.columns[0].null_count == nulls && t.columns[2].null_count == nulls);
    CHECK(t.columns[1].null_count == 0 && t.columns[1].validity.empty());
    CHECK(t.columns[0].values_as<std::int32_t>()[0] == 0);
    check_rows(t, 0);
  }
}

TEST(concatenate_joins_chunks_in_order) {
  std::vector<table> parts;
  parts.push_back(chunk(0, 5));
  parts.push_back(chunk(5, 0));
  parts.push_back(chunk(5, 13));
  parts.push_back(chunk(18, 2));
  auto joined = concatenate(std::move(parts), k_schema);
  CHECK(joined.ok());
  check_rows(joined.value(), 0);
  CHECK(joined.value().rows == 20);
  CHECK(joined.value().columns[0].type == column_type::utf8);
  auto none = concatenate({}, k_schema);
  CHECK(none.ok() && none.value().rows == 0 && none.value().columns.size() == 3);
  std::vector<table> wrong;
  wrong.push_back(chunk(0, 1));
  constexpr column_spec other[] = {{"code", column_type::utf8}};
  CHECK(!concatenate(std::move(wrong), other).ok());
}

TEST(text_takes_64_bit_offsets_only_past_what_32_bits_reach) {
  constexpr auto reach = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  CHECK(text_type_for(column_type::utf8, 0) == column_type::utf8);
  CHECK(text_type_for(column_type::utf8, reach) == column_type::utf8);
  CHECK(text_type_for(column_type::utf8, reach + 1) == column_type::large_utf8);
  CHECK(text_type_for(column_type::utf8, std::size_t{1} << 40) == column_type::large_utf8);
  CHECK(text_type_for(column_type::large_utf8, 0) == column_type::large_utf8);
  CHECK(is_text(column_type::large_utf8) && info(column_type::large_utf8).width == 8);
  CHECK(std::string_view(info(column_type::large_utf8).arrow_format) == "U");

  // A join takes the widest of its parts, offsets rebased across widths; a
  // wide column's rows are taken as they are.
  std::vector<table> parts;
  parts.push_back(chunk(0, 5));
  parts.push_back(chunk(5, 13, k_wide_schema));
  parts.push_back(chunk(18, 9));
  auto joined = concatenate(std::move(parts), k_schema);
  CHECK(joined.ok());
  const table& t = joined.value();
  CHECK(t.columns[0].type == column_type::large_utf8 && text_is_sound(t.columns[0]));
  check_rows(t, 0);
  const std::int64_t picked[] = {26, 3, 9};
  auto taken = take_rows(t, picked);
  CHECK(taken.ok() && taken.value().columns[0].type == column_type::large_utf8);
  CHECK(text_is_sound(taken.value().columns[0]));
  for (std::size_t i = 0; i < 3; ++i) {
    CHECK(taken.value().columns[0].text_at(static_cast<std::int64_t>(i)) ==
          t.columns[0].text_at(picked[i]));
  }
}

TEST(take_rows_keeps_text_and_nulls_of_the_rows_taken) {
  const table t = chunk(0, 40);
  // Every third row from 2 on (rows 3, 10, 17, ... hold nulls), in order.
  std::vector<std::int64_t> rows;
  for (std::int64_t r = 2; r < 40; r += 3) rows.push_back(r);
  auto taken = take_rows(t, rows);
  CHECK(taken.ok());
  const table& out = taken.value();
  CHECK(out.rows == static_cast<std::int64_t>(rows.size()));
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto at = static_cast<std::int64_t>(i);
    nulls += !t.columns[0].is_valid(rows[i]);
    CHECK(out.columns[0].is_valid(at) == t.columns[0].is_valid(rows[i]));
    CHECK(out.columns[0].text_at(at) == t.columns[0].text_at(rows[i]));
    CHECK(out.columns[1].values_as<double>()[at] == t.columns[1].values_as<double>()[rows[i]]);
    CHECK(out.columns[2].values_as<std::int64_t>()[at] ==
          t.columns[2].values_as<std::int64_t>()[rows[i]]);
  }
  CHECK(nulls > 0 && out.columns[0].null_count == nulls && out.columns[2].null_count == nulls);
  CHECK(out.columns[1].validity.empty());
  CHECK(text_is_sound(out.columns[0]));
  auto none = take_rows(t, {});
  CHECK(none.ok() && none.value().rows == 0 && none.value().columns.size() == 3);
}

TEST(timestamps_become_their_days) {
  table_builder b(k_schema);
  for (const std::int64_t s : {std::int64_t{0}, std::int64_t{86399}, std::int64_t{86400},
                               std::int64_t{-1}, std::int64_t{-86400}, std::int64_t{-86401},
                               std::int64_t{19797} * 86400 + 54000}) {
    b[0].push_text("x");
    b[1].push(0.0);
    b[2].push(s);
  }
  b[0].push_text("x");
  b[1].push(0.0);
  b[2].push_null();
  auto t = std::move(b).finish();
  CHECK(t.ok());
  column& c = t.value().columns[2];
  CHECK(timestamps_to_dates(c, "date"));
  CHECK(c.name == "date" && c.type == column_type::date32 && c.null_count == 1);
  const std::int32_t want[] = {0, 0, 1, -1, -1, -2, 19797, k_null_date};
  for (std::size_t i = 0; i < 8; ++i) CHECK(c.values_as<std::int32_t>()[i] == want[i]);
  CHECK(!c.is_valid(7) && c.is_valid(6));
}

TEST(calendar_round_trips_every_day_of_years_1_to_9999) {
  const std::int64_t first = days_from_civil(1, 1, 1);
  const std::int64_t last = days_from_civil(9999, 12, 31);
  std::int64_t expect = first;
  for (std::int64_t y = 1; y <= 9999; ++y) {
    for (unsigned m = 1; m <= 12; ++m) {
      for (unsigned d = 1; d <= days_in_month(y, m); ++d) {
        const std::int64_t z = days_from_civil(y, m, d);
        CHECK_MSG(z == expect, std::to_string(y));
        const civil_day c = civil_from_days(z);
        CHECK(c.year == y && c.month == m && c.day == d);
        ++expect;
      }
    }
  }
  CHECK(expect == last + 1);
  CHECK(days_from_civil(1970, 1, 1) == 0);
  CHECK(day_date_days(20240229) == days_from_civil(2024, 2, 29));
  CHECK(day_date_days(20230229) == k_null_date);
  CHECK(day_date_days(0) == k_null_date);
  using pelqo::protocol::unpack_intraday_datetime;
  CHECK(bar_time_seconds(unpack_intraday_datetime(0, 0)) == k_null_time);  // 2004-00-00
  CHECK(bar_time_seconds(unpack_intraday_datetime(0xA13B, 575)) ==  // 20 * 2048 + 315
        days_from_civil(2024, 3, 15) * 86400 + 575 * 60);
  CHECK(bar_time_seconds(unpack_intraday_datetime(20 * 2048 + 1231, 1440)) == k_null_time);
}

TEST(server_bars_append_through_their_description) {
  constexpr auto schema = record_schema<pelqo::protocol::bar_record>();
  table_builder b(schema);
  pelqo::protocol::bar_record r{};
  r.datetime = {2024, 3, 15, 9, 35};
  append_record(b, 0, r);
  r.datetime = {2024, 2, 30, 15, 0};  // no such day
  append_record(b, 0, r);
  auto t = std::move(b).finish();
  CHECK(t.ok() && t.value().rows == 2);
  const column& when = t.value().columns[0];
  CHECK(when.type == column_type::timestamp_s && when.null_count == 1);
  CHECK(when.values_as<std::int64_t>()[0] == days_from_civil(2024, 3, 15) * 86400 + 9 * 3600 + 35 * 60);
}

TEST(arrow_children_outlive_their_parent) {
  auto shared = std::make_shared<const table>(chunk(0, 10));
  ArrowSchema schema;
  CHECK(export_schema(*shared, &schema));
  CHECK(std::strcmp(schema.format, "+s") == 0 && schema.n_children == 3);
  ArrowSchema moved = *schema.children[0];
  schema.children[0]->release = nullptr;  // the consumer moved it out
  schema.release(&schema);
  CHECK(std::strcmp(moved.name, "code") == 0 && std::strcmp(moved.format, "u") == 0);
  moved.release(&moved);

  ArrowArrayStream stream;
  CHECK(export_stream(shared, &stream));
  ArrowArray batch;
  CHECK(stream.get_next(&stream, &batch) == 0 && batch.release && batch.length == 10);
  ArrowArray end;
  CHECK(stream.get_next(&stream, &end) == 0 && end.release == nullptr);
  stream.release(&stream);
  ArrowArray child = *batch.children[1];
  batch.children[1]->release = nullptr;
  batch.release(&batch);
  shared.reset();  // only the moved child holds the table now
  CHECK(child.length == 10 && child.null_count == 0 && child.buffers[0] == nullptr);
  CHECK(static_cast<const double*>(child.buffers[1])[9] == 4.5);
  child.release(&child);
}
