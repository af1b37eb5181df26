// Whatever zlib compresses, inflate_exact gives back byte for byte, at every
// compression level and whatever the stream is followed by. Inputs longer
// than the 32 KiB input window cross a chunk boundary.
#include <zlib.h>

#include <string>

#include "check.hpp"
#include "network/inflate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int level = data[0] % 10;
  const std::size_t trailing = data[1] % 8;  // junk after the stream is ignored
  const std::uint8_t* plain = data + 2;
  const std::size_t n = std::min<std::size_t>(size - 2, 65535);

  uLongf clen = compressBound(static_cast<uLong>(n));
  std::vector<std::uint8_t> packed(clen + trailing, 0xA5);
  FUZZ_CHECK(compress2(packed.data(), &clen, plain, static_cast<uLong>(n), level) == Z_OK);
  packed.resize(clen + trailing);

  auto out = pelqo::network::inflate_exact(packed, n);
  FUZZ_CHECK(out.ok());
  FUZZ_CHECK(out.value().size() == n);
  FUZZ_CHECK(std::equal(out.value().begin(), out.value().end(), plain));

  // One byte more than the stream holds is a short stream, never junk.
  auto over = pelqo::network::inflate_exact(packed, n + 1);
  FUZZ_CHECK(!over.ok());
  FUZZ_CHECK(over.error().message == "failed to fill whole buffer" ||
             over.error().message == "corrupt deflate stream");

  // The stream cut anywhere yields the same bytes (the output can be complete
  // before the trailer) or fails.
  if (clen > 0 && n > 0) {
    const std::size_t cut_at = (clen - 1) * data[1] / 255;
    const std::vector<std::uint8_t> cut(packed.begin(),
                                        packed.begin() + static_cast<std::ptrdiff_t>(cut_at));
    auto partial = pelqo::network::inflate_exact(cut, n);
    if (partial) FUZZ_CHECK(std::equal(partial.value().begin(), partial.value().end(), plain));
  }
  return 0;
}
