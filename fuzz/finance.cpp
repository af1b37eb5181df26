// The finance body: a record exactly when 141 bytes are there, and bytes
// after the record change nothing.
#include <optional>

#include "check.hpp"
#include "protocol/finance.hpp"

using namespace pelqo::protocol;
using pelqo::fuzz::exact_copy;

namespace {

bool same(const finance_record& a, const finance_record& b) {
  if (!pelqo::fuzz::same_double(a.liutongguben, b.liutongguben) || a.province != b.province ||
      a.industry != b.industry || a.updated_date != b.updated_date || a.ipo_date != b.ipo_date) {
    return false;
  }
  for (std::size_t k = 0; k < k_finance_figure_count; ++k) {
    if (!pelqo::fuzz::same_double(a.figures[k], b.figures[k])) return false;
  }
  return true;
}

// The record of a body, if it gives one (never more than one).
std::optional<finance_record> parse(const std::vector<std::uint8_t>& body) {
  pelqo::fuzz::vector_sink<finance_record> s;
  FUZZ_CHECK(finance_request{}.parse(body, s) == walk_end::finished && s.out.size() <= 1);
  if (s.out.empty()) return std::nullopt;
  return s.out[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = exact_copy(data, size);
  const auto r = parse(body);
  FUZZ_CHECK(r.has_value() == (size >= k_finance_body_size));
  if (r) {
    const auto record_only = exact_copy(data, k_finance_body_size);
    const auto again = parse(record_only);
    FUZZ_CHECK(again && same(*again, *r));
  }
  for (const std::size_t k : pelqo::fuzz::cut_points(data, std::min(size, k_finance_body_size))) {
    FUZZ_CHECK(!parse(exact_copy(data, k)));
  }
  return 0;
}
