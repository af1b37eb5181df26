// Company information's table of contents: exactly the whole entries
// announced, a prefix gives exactly the first entries, names are well-formed
// UTF-8. (A file's text, the other company body, is fuzz_company_text's.)
#include "check.hpp"
#include "protocol/company.hpp"

using namespace pelqo::protocol;
using pelqo::fuzz::exact_copy;

namespace {

bool same(const company_category_entry& a, const company_category_entry& b) {
  return a.name == b.name && a.filename == b.filename && a.start == b.start &&
         a.length == b.length;
}

bool utf8(const std::string& s) {
  return pelqo::fuzz::valid_utf8(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::vector<company_category_entry> entries(const std::vector<std::uint8_t>& body,
                                            std::size_t limit = -1) {
  pelqo::fuzz::vector_sink<company_category_entry> s;
  s.limit = limit;
  const walk_end end = company_category_request{}.parse(body, s);
  FUZZ_CHECK((end == walk_end::stopped) == (s.out.size() == limit));
  FUZZ_CHECK(end == walk_end::stopped || s.out.size() == s.reserved);
  return std::move(s.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = exact_copy(data, size);
  const auto all = entries(body);
  const std::size_t whole = size >= 2 ? (size - 2) / k_company_entry_size : 0;
  FUZZ_CHECK(all.size() == std::min<std::size_t>(whole, size >= 2 ? pelqo::fuzz::le16(data) : 0));
  for (const auto& e : all) {
    FUZZ_CHECK(utf8(e.name) && utf8(e.filename));
    FUZZ_CHECK(e.filename.size() <= k_company_filename_width * 3);
  }
  pelqo::fuzz::sampled_checks(data, size, [&] {
    pelqo::fuzz::check_prefixes(data, size, all, [](const auto& b) { return entries(b); }, same, true);
    if (!all.empty()) FUZZ_CHECK(entries(body, 1).size() == 1);
  });
  return 0;
}
