// The bars body walker with a plain vector sink: what the Python layer cannot
// show (a sink that stops the walk, the capped reserve).
#include "check.hpp"
#include "protocol/bars.hpp"

namespace {

struct vector_sink {
  std::vector<pelqo::protocol::bar_record> records;
  std::size_t reserved = 0;
  std::size_t stop_after = static_cast<std::size_t>(-1);
  void reserve(std::size_t n) { reserved = n; }
  bool operator()(const pelqo::protocol::bar_record& r) {
    if (records.size() == stop_after) return false;
    records.push_back(r);
    return true;
  }
};

// n records of the smallest size: date/time, four zero varints, two words.
std::vector<std::uint8_t> body_of(std::uint16_t announced, std::size_t records) {
  std::vector<std::uint8_t> b{static_cast<std::uint8_t>(announced & 0xFF),
                              static_cast<std::uint8_t>(announced >> 8)};
  for (std::size_t i = 0; i < records; ++i) {
    const auto rec = pelqo::test::hex("3B A1 3F 02 00 00 00 00 00 00 C8 42 00 00 C8 42");
    b.insert(b.end(), rec.begin(), rec.end());
  }
  return b;
}

// True when the walk finished, false when the sink stopped it.
bool parse(const std::vector<std::uint8_t>& bytes, vector_sink& sink) {
  const pelqo::test::exact_buffer buf(bytes);
  return pelqo::protocol::bars_request{}.parse({buf.data(), buf.size()}, sink) ==
         pelqo::protocol::walk_end::finished;
}

}  // namespace

TEST(bars_reserve_is_capped_by_the_bytes) {
  vector_sink sink;
  CHECK(parse(body_of(65535, 3), sink));
  CHECK(sink.reserved == 3);
  CHECK(sink.records.size() == 3);
  vector_sink fewer;
  CHECK(parse(body_of(2, 3), fewer));
  CHECK(fewer.reserved == 2 && fewer.records.size() == 2);
}

TEST(bars_sink_stops_the_walk) {
  vector_sink sink;
  sink.stop_after = 1;
  CHECK(!parse(body_of(3, 3), sink));
  CHECK(sink.records.size() == 1);
  CHECK(sink.records[0].vol == 100.0 && sink.records[0].datetime.minute == 35);
}

TEST(bars_every_cut_of_the_body) {
  const auto full = body_of(4, 4);
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    vector_sink sink;
    CHECK(parse({full.begin(), full.begin() + static_cast<long>(cut)}, sink));
    CHECK_MSG(sink.records.size() == (cut < 2 ? 0 : (cut - 2) / 16), std::to_string(cut));
  }
}

TEST(calendar_text) {
  using pelqo::protocol::value_form;
  char out[pelqo::protocol::k_calendar_text_max];
  const auto text = [&](value_form form, const pelqo::protocol::bar_datetime& v) {
    return std::string(out, pelqo::protocol::format_calendar(form, v, out));
  };
  const pelqo::protocol::bar_datetime widest{4294967295u, 4294967295u, 4294967295u, 4294967295u,
                                             4294967295u};
  CHECK(text(value_form::timestamp, widest) ==
        "4294967295-4294967295-4294967295 4294967295:4294967295");
  CHECK(text(value_form::timestamp, {2024, 3, 5, 9, 0}) == "2024-03-05 09:00");
  CHECK(text(value_form::date, {0, 0, 0, 9, 0}) == "0-00-00");
  CHECK(text(value_form::clock, {2024, 3, 5, 1092, 15}) == "1092:15");
}
