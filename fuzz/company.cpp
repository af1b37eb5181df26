// Company information: the table of contents gives exactly the whole entries
// announced, a prefix gives exactly the first entries, names are well-formed
// UTF-8; a content body's text lies inside the body after its 12 bytes.
#include "check.hpp"
#include "protocol/company.hpp"

using namespace pelqo::proto;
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
  std::vector<company_category_entry> out;
  parse_company_category_body(body, [&](const company_category_entry& e) {
    out.push_back(e);
    return out.size() < limit;
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = exact_copy(data, size);
  const auto all = entries(body);
  FUZZ_CHECK(all.size() == company_category_entry_count(body));
  for (const auto& e : all) {
    FUZZ_CHECK(utf8(e.name) && utf8(e.filename));
    FUZZ_CHECK(e.filename.size() <= k_company_filename_width * 3);
  }
  pelqo::fuzz::check_prefixes(data, size, [](const auto& b) { return entries(b); }, same, true);
  if (!all.empty()) FUZZ_CHECK(entries(body, 1).size() == 1);

  const bytes_view text = company_content_bytes(body);
  if (size < 12) {
    FUZZ_CHECK(text.empty());
  } else {
    FUZZ_CHECK(text.empty() || (text.data() == body.data() + 12 && text.size() <= size - 12));
    const std::size_t n = pelqo::fuzz::le16(data + 10);
    FUZZ_CHECK(text.size() == std::min(n, size - 12));
  }
  return 0;
}
