// The ex-rights body parser: exactly min(announced, whole records) events, a
// prefix gives exactly the first events, fields a category does not carry
// stay 0, and every category has a name.
#include "check.hpp"
#include "protocol/xdxr.hpp"

using namespace pelqo::protocol;
using pelqo::fuzz::exact_copy;
using pelqo::fuzz::same_double;

namespace {

bool same(const xdxr_record& a, const xdxr_record& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.category == b.category &&
         a.group == b.group && same_double(a.a, b.a) && same_double(a.b, b.b) &&
         same_double(a.c, b.c) && same_double(a.d, b.d);
}

std::vector<xdxr_record> records(const std::vector<std::uint8_t>& body, std::size_t limit = -1) {
  pelqo::fuzz::vector_sink<xdxr_record> s;
  s.limit = limit;
  const walk_end end = xdxr_request{}.parse(body, s);
  FUZZ_CHECK((end == walk_end::stopped) == (s.out.size() == limit));
  // The reserve is exact: the announced count, capped by the whole records.
  FUZZ_CHECK(s.reserve_calls <= 1 && (end == walk_end::stopped || s.out.size() == s.reserved));
  return std::move(s.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = exact_copy(data, size);
  const auto all = records(body);
  const std::size_t whole = size >= k_xdxr_header_size ? (size - k_xdxr_header_size) / k_xdxr_record_size : 0;
  FUZZ_CHECK(all.size() == std::min<std::size_t>(whole, size >= k_xdxr_header_size ? pelqo::fuzz::le16(data + 9) : 0));
  for (const auto& r : all) {
    FUZZ_CHECK(r.group == xdxr_group_of(r.category));
    FUZZ_CHECK(!k_xdxr_category_names[xdxr_name_index(r.category)].empty());
    FUZZ_CHECK(r.month < 100 && r.day < 100);
    if (r.group == xdxr_group::consolidation) FUZZ_CHECK(r.a == 0 && r.b == 0 && r.d == 0);
    if (r.group == xdxr_group::warrant) FUZZ_CHECK(r.b == 0 && r.d == 0);
  }
  for (unsigned c = 0; c < 256; ++c) {
    const auto name = k_xdxr_category_names[xdxr_name_index(static_cast<std::uint8_t>(c))];
    FUZZ_CHECK(pelqo::fuzz::valid_utf8(reinterpret_cast<const unsigned char*>(name.data()),
                                       name.size()));
  }
  pelqo::fuzz::sampled_checks(data, size, [&] {
    pelqo::fuzz::check_prefixes(data, size, all, [](const auto& b) { return records(b); }, same, true);
    if (size > 0) {
      pelqo::fuzz::check_sink_stop(data[0], body, all,
                                   [](const auto& b, std::size_t limit) { return records(b, limit); }, same);
    }
  });
  return 0;
}
