// Company information's file text: the GBK decoding of exactly the announced
// bytes after the body's 12-byte head, cut by the end of the body, as
// well-formed UTF-8 of at most three bytes per byte decoded. Texts of up to
// 64 bytes are decoded again on their own, where a byte too many or too few
// shows as well as anywhere.
#include <string>

#include "check.hpp"
#include "protocol/company.hpp"
#include "text/decode.hpp"

using namespace pelqo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = pelqo::fuzz::exact_copy(data, size);
  pelqo::fuzz::vector_sink<company_text> s;
  FUZZ_CHECK(company_content_request{}.parse(body, s) == walk_end::finished && s.out.size() == 1);
  const std::string& text = s.out[0].text;
  if (size < 12) {
    FUZZ_CHECK(text.empty());
    return 0;
  }
  const std::size_t n = std::min<std::size_t>(pelqo::fuzz::le16(data + 10), size - 12);
  FUZZ_CHECK(text.size() <= 3 * n);
  if (n <= 64) FUZZ_CHECK(text == pelqo::text::decode_server_text(body.data() + 12, n));
  FUZZ_CHECK(pelqo::fuzz::valid_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  return 0;
}
