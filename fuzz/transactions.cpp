// The transactions body parser: at most the announced count and the reserve
// capacity; a prefix gives the same ticks but for its last one.
#include "check.hpp"
#include "protocol/transactions.hpp"

using namespace pelqo::proto;
using pelqo::fuzz::exact_copy;

namespace {

bool same(const transaction_record& a, const transaction_record& b) {
  return a.hour == b.hour && a.minute == b.minute && pelqo::fuzz::same_double(a.price, b.price) &&
         a.vol == b.vol && a.num == b.num && a.buyorsell == b.buyorsell;
}

std::vector<transaction_record> records(const std::vector<std::uint8_t>& body,
                                        std::size_t limit = -1) {
  pelqo::fuzz::vector_sink<transaction_record> s;
  s.limit = limit;
  const std::size_t n = parse_transactions_body(body, s);
  FUZZ_CHECK(n == s.out.size() || (s.out.size() == limit && n == limit - 1));
  for (const auto& r : s.out) FUZZ_CHECK(r.minute < 60 && r.hour * 60 + r.minute <= 0xFFFF);
  return std::move(s.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = exact_copy(data, size);
  const auto all = records(body);
  FUZZ_CHECK(all.size() <= transaction_records_capacity(body));
  pelqo::fuzz::check_prefixes(data, size, [](const auto& b) { return records(b); }, same, false);
  if (size > 0) {
    pelqo::fuzz::check_sink_stop(data[0], body, all,
                                 [](const auto& b, std::size_t limit) { return records(b, limit); }, same);
  }
  return 0;
}
