// inflate_exact and frame_body over arbitrary bytes: the first two bytes are
// the announced inflated length, the rest is the received body.
#include <algorithm>
#include <cerrno>
#include <string>

#include "check.hpp"
#include "network/inflate.hpp"

using pelqo::fuzz::exact_copy;

namespace {

bool known_failure(const pelqo::engine_error& e) {
  return e.message == "failed to fill whole buffer" || e.message == "corrupt deflate stream" ||
         e.os_errno == ENOMEM;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t want = pelqo::fuzz::le16(data);
  const auto body = exact_copy(data + 2, size - 2);

  auto full = pelqo::network::inflate_exact(body, want);
  if (full) {
    FUZZ_CHECK(full.value().size() == want);
    // Asking for fewer bytes yields the start of the same output.
    const std::size_t fewer = want / 2;
    auto head = pelqo::network::inflate_exact(body, fewer);
    FUZZ_CHECK(head.ok());
    FUZZ_CHECK(std::equal(head.value().begin(), head.value().end(), full.value().begin()));
  } else {
    FUZZ_CHECK(known_failure(full.error()));
  }

  // Less input never differs from what more input produces, and produces
  // nothing more input refuses, save the checksum that the cut left out.
  const auto cut = exact_copy(body.data(), body.size() / 2);
  auto partial = pelqo::network::inflate_exact(cut, want);
  if (partial) {
    FUZZ_CHECK(full.ok() || full.error().message == "corrupt deflate stream");
    if (full) FUZZ_CHECK(partial.value() == full.value());
  } else {
    FUZZ_CHECK(known_failure(partial.error()));
  }

  // The frame rules: equal lengths pass the bytes through, U = 0 drops them,
  // anything else is the inflated stream.
  auto framed = pelqo::network::frame_body(
      pelqo::base::byte_buffer(body.data(), body.data() + body.size()), want);
  if (body.size() == want) {
    FUZZ_CHECK(framed.ok() && std::ranges::equal(framed.value(), body));
  } else if (want == 0) {
    FUZZ_CHECK(framed.ok() && framed.value().empty());
  } else {
    FUZZ_CHECK(framed.ok() == full.ok());
    if (framed) FUZZ_CHECK(framed.value() == full.value());
    else FUZZ_CHECK(framed.error().message == full.error().message);
  }
  return 0;
}
