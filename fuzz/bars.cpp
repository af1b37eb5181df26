// The bars body parser: input is a u16 category then the body. Records of a
// prefix are exactly the first records of the whole (a record is emitted only
// once all of it is there), the reserve never exceeds what the bytes can
// hold, a stopping sink stops the walk, and every record's date text reads
// back as its fields.
#include <cstdio>

#include "check.hpp"
#include "protocol/bars.hpp"

using namespace pelqo::protocol;
using pelqo::fuzz::exact_copy;
using pelqo::fuzz::same_double;

namespace {

struct sink : pelqo::fuzz::vector_sink<bar_record> {
  std::size_t reserved = 0;
  int reserve_calls = 0;
  void reserve(std::size_t k) {
    reserved = k;
    ++reserve_calls;
    pelqo::fuzz::reserve_room(out, k);
  }
};

bool same(const bar_record& a, const bar_record& b) {
  return a.datetime.year == b.datetime.year && a.datetime.month == b.datetime.month &&
         a.datetime.day == b.datetime.day && a.datetime.hour == b.datetime.hour &&
         a.datetime.minute == b.datetime.minute && same_double(a.open, b.open) &&
         same_double(a.high, b.high) && same_double(a.low, b.low) &&
         same_double(a.close, b.close) && same_double(a.vol, b.vol) &&
         same_double(a.amount, b.amount);
}

void check_text(const bar_datetime& dt) {
  std::vector<char> buf(k_calendar_text_max);
  const std::size_t n = format_calendar(value_form::timestamp, dt, buf.data());
  FUZZ_CHECK(n <= buf.size());
  const std::string text(buf.data(), n);
  unsigned y, mo, d, h, mi;
  char tail;
  FUZZ_CHECK(std::sscanf(text.c_str(), "%u-%u-%u %u:%u%c", &y, &mo, &d, &h, &mi, &tail) == 5);
  FUZZ_CHECK(y == dt.year && mo == dt.month && d == dt.day && h == dt.hour && mi == dt.minute);
  // Fields below 100 take exactly two digits.
  FUZZ_CHECK(text[text.size() - 3] == ':' || dt.minute >= 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  bars_request request{};
  request.category = pelqo::fuzz::le16(data);
  data += 2;
  size -= 2;

  const auto body = exact_copy(data, size);
  sink all;
  FUZZ_CHECK(request.parse(body, all) == walk_end::finished);
  const std::size_t announced = size >= 2 ? pelqo::fuzz::le16(data) : 0;
  FUZZ_CHECK(all.out.size() <= announced);
  FUZZ_CHECK(all.out.size() <= (size >= 2 ? (size - 2) / k_min_bar_record_size : 0));
  FUZZ_CHECK(all.reserve_calls <= 1);
  if (all.reserve_calls) {
    FUZZ_CHECK(all.reserved <= announced && all.reserved <= (size - 2) / k_min_bar_record_size);
  }
  // Each text is formatted on its own: 16 of them, spread over the records.
  const std::size_t step = all.out.size() > 16 ? (all.out.size() + 15) / 16 : 1;
  for (std::size_t i = 0; i < all.out.size(); i += step) check_text(all.out[i].datetime);

  pelqo::fuzz::sampled_checks(data, size, [&] {
    pelqo::fuzz::check_prefixes(
        data, size, all.out,
        [&request](const std::vector<std::uint8_t>& b) {
          sink s;
          (void)request.parse(b, s);
          return s.out;
        },
        same, true);

    // A sink that refuses the j-th record ends the walk right there.
    if (!all.out.empty()) {
      sink stop;
      stop.limit = 1 + data[0] % all.out.size();
      FUZZ_CHECK(request.parse(body, stop) == walk_end::stopped);
      FUZZ_CHECK(stop.out.size() == stop.limit);
      for (std::size_t i = 0; i < stop.out.size(); ++i) FUZZ_CHECK(same(stop.out[i], all.out[i]));
    }
  });
  return 0;
}
