// Company information: the table of contents gives exactly the whole entries
// announced, a prefix gives exactly the first entries, names are well-formed
// UTF-8; a content body's text lies inside the body after its 12 bytes.
#include "check.hpp"
#include "protocol/company.hpp"
#include "text/decode.hpp"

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

// The one text a content body gives.
std::string content_text(const std::vector<std::uint8_t>& body) {
  pelqo::fuzz::vector_sink<company_text> s;
  FUZZ_CHECK(company_content_request{}.parse(body, s) == walk_end::finished && s.out.size() == 1);
  return s.out[0].text;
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

  // The text is the GBK decoding of exactly the announced bytes after the
  // 12-byte head, cut by the end of the body: decoded again for texts of up
  // to 64 bytes, where a byte too many or too few shows as well as anywhere.
  const std::string text = content_text(body);
  if (size < 12) {
    FUZZ_CHECK(text.empty());
  } else {
    const std::size_t n = std::min<std::size_t>(pelqo::fuzz::le16(data + 10), size - 12);
    FUZZ_CHECK(text.size() <= 3 * n);
    if (n <= 64) FUZZ_CHECK(text == pelqo::text::decode_server_text(body.data() + 12, n));
    FUZZ_CHECK(utf8(text));
  }
  return 0;
}
