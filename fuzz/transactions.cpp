// The transactions body parser: at most the announced count and the reserve
// capacity; a prefix gives the same ticks but for its last one.
#include "check.hpp"
#include "protocol/transactions.hpp"

using namespace pelqo::protocol;
using pelqo::fuzz::exact_copy;

namespace {

bool same(const transaction_record& a, const transaction_record& b) {
  return a.time == b.time && pelqo::fuzz::same_double(a.price, b.price) &&
         a.vol == b.vol && a.num == b.num && a.buyorsell == b.buyorsell;
}

pelqo::fuzz::vector_sink<transaction_record> walk(const std::vector<std::uint8_t>& body,
                                                   std::size_t limit = -1) {
  pelqo::fuzz::vector_sink<transaction_record> s;
  s.limit = limit;
  const walk_end end = transactions_request{}.parse(body, s);
  FUZZ_CHECK((end == walk_end::stopped) == (s.out.size() == limit));
  FUZZ_CHECK(s.reserve_calls <= 1 && s.out.size() <= s.reserved);
  return s;
}

std::vector<transaction_record> records(const std::vector<std::uint8_t>& body,
                                        std::size_t limit = -1) {
  return walk(body, limit).out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = exact_copy(data, size);
  const auto whole = walk(body);
  const auto& all = whole.out;
  const std::size_t fit = size >= 2 ? (size - 2) / k_min_transaction_record_size : 0;
  FUZZ_CHECK(whole.reserved <= fit);
  pelqo::fuzz::sampled_checks(data, size, [&] {
    pelqo::fuzz::check_prefixes(data, size, all, [](const auto& b) { return records(b); }, same, false);
    if (size > 0) {
      pelqo::fuzz::check_sink_stop(data[0], body, all,
                                   [](const auto& b, std::size_t limit) { return records(b, limit); }, same);
    }
  });
  return 0;
}
