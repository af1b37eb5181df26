// Report chunks: a body under 4 bytes is (0, nothing); otherwise the leading
// u32 and every byte after it, in place.
#include "check.hpp"
#include "protocol/report.hpp"

using namespace pelqo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = pelqo::fuzz::exact_copy(data, size);
  pelqo::fuzz::vector_sink<report_chunk> s;
  FUZZ_CHECK(report_request{}.parse(body, s) == walk_end::finished && s.out.size() == 1);
  const report_chunk c = s.out[0];
  if (size < 4) {
    FUZZ_CHECK(c.leading == 0 && c.data.empty());
    return 0;
  }
  FUZZ_CHECK(c.leading == pelqo::base::load_u32le_unchecked(data));
  FUZZ_CHECK(c.data.size() == size - 4);
  FUZZ_CHECK(c.data.empty() || c.data.data() == body.data() + 4);
  return 0;
}
