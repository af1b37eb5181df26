// Whatever a valid zlib stream holds, inflate_exact gives back byte for byte,
// whatever the stream is followed by. The first byte picks how the stream is
// made: zlib's deflate at every level and strategy (with small hash tables,
// which make many short blocks, and small windows), the rest of the input
// taken as a raw deflate stream that zlib's own inflate decodes (blocks
// deflate never writes), or stored blocks of the input repeated past the
// 32 KiB input window, so that the stream crosses a chunk boundary.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "check.hpp"
#include "network/inflate.hpp"

namespace {

constexpr std::size_t k_max_plain = 65535;
// The window a long input's stream must outgrow.
constexpr std::size_t k_long_plain = pelqo::network::k_inflate_input_chunk + 1024;

// One deflate stream per hash-table size and window, kept from input to
// input: a reset costs far less than zlib's set-up.
class deflaters {
 public:
  FUZZ_ORACLE z_stream& get(int mem_level, int window_bits) {
    auto& slot = streams_[static_cast<std::size_t>(mem_level - 1)][static_cast<std::size_t>(window_bits - 9)];
    if (!slot) {
      slot = std::make_unique<z_stream>();
      FUZZ_CHECK(deflateInit2(slot.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, mem_level,
                              Z_DEFAULT_STRATEGY) == Z_OK);
    }
    FUZZ_CHECK(deflateReset(slot.get()) == Z_OK);
    return *slot;
  }

  ~deflaters() {
    for (auto& row : streams_) {
      for (auto& slot : row) {
        if (slot) deflateEnd(slot.get());
      }
    }
  }

 private:
  std::array<std::array<std::unique_ptr<z_stream>, 7>, 9> streams_;
};

// `plain` deflated into a zlib stream by one of zlib's encoders: `encoder`
// 0-9 are the levels, 10-13 the filtered, Huffman-only, run-length and
// fixed-code strategies; `shape` picks the hash-table size and window.
FUZZ_ORACLE std::vector<std::uint8_t> deflated(const std::uint8_t* plain, std::size_t n,
                                               unsigned encoder, unsigned shape) {
  static deflaters streams;
  static constexpr int k_strategies[] = {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  FUZZ_CHECK(encoder < 14);
  const int level = encoder < 10 ? static_cast<int>(encoder) : 6;
  const int strategy = encoder < 10 ? Z_DEFAULT_STRATEGY : k_strategies[encoder - 10];
  static constexpr int k_mem_levels[] = {8, 1, 4, 9};
  static constexpr int k_windows[] = {15, 9, 12, 15};
  z_stream& z = streams.get(k_mem_levels[shape & 3], k_windows[(shape >> 2) & 3]);
  FUZZ_CHECK(deflateParams(&z, level, strategy) == Z_OK);
  std::vector<std::uint8_t> packed(deflateBound(&z, static_cast<uLong>(n)));
  z.next_in = const_cast<Bytef*>(plain);  // zlib does not write through next_in
  z.avail_in = static_cast<uInt>(n);
  // The bound falls short for stored blocks with a small window: grow.
  for (;;) {
    z.next_out = packed.data() + z.total_out;
    z.avail_out = static_cast<uInt>(packed.size() - z.total_out);
    const int rc = deflate(&z, Z_FINISH);
    if (rc == Z_STREAM_END) break;
    FUZZ_CHECK(rc == Z_OK || rc == Z_BUF_ERROR);
    packed.resize(packed.size() + 64 + n / 8);
  }
  packed.resize(z.total_out);
  return packed;
}

// The raw deflate stream at the start of `raw` as a zlib stream, with the
// bytes it inflates to by zlib's own inflate; false when it is not one whole
// stream of at most k_max_plain bytes.
FUZZ_ORACLE bool wrap_raw(const std::uint8_t* raw, std::size_t n, std::vector<std::uint8_t>& packed,
                          std::vector<std::uint8_t>& plain) {
  static z_stream z = [] {
    z_stream s{};
    FUZZ_CHECK(inflateInit2(&s, -15) == Z_OK);
    return s;
  }();
  FUZZ_CHECK(inflateReset(&z) == Z_OK);
  static std::uint8_t out[k_max_plain];
  z.next_in = const_cast<Bytef*>(raw);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out;
  z.avail_out = sizeof out;
  if (inflate(&z, Z_FINISH) != Z_STREAM_END) return false;
  plain.assign(out, out + z.total_out);
  const uLong sum = adler32(adler32(0, nullptr, 0), out, static_cast<uInt>(z.total_out));
  packed = {0x78, 0x01};  // deflate, 32 KiB window, no dictionary
  packed.insert(packed.end(), raw, raw + z.total_in);
  for (int shift = 24; shift >= 0; shift -= 8) packed.push_back(static_cast<std::uint8_t>(sum >> shift));
  return true;
}

// `n` bytes of `text` over and over.
FUZZ_ORACLE std::vector<std::uint8_t> repeated(const std::uint8_t* text, std::size_t size,
                                               std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t filled = std::min(size, n);
  std::memcpy(out.data(), text, filled);
  for (; filled < n; filled *= 2) std::memcpy(out.data() + filled, out.data(), std::min(filled, n - filled));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned encoder = data[0] % 16, shape = data[0] >> 4;
  const std::size_t trailing = data[1] % 8;  // junk after the stream is ignored
  const std::uint8_t* rest = data + 2;
  const std::size_t rest_size = std::min<std::size_t>(size - 2, k_max_plain);

  std::vector<std::uint8_t> plain, packed;
  if (encoder == 14) {
    if (!wrap_raw(rest, rest_size, packed, plain)) return 0;
  } else if (encoder == 15) {
    if (rest_size == 0) return 0;
    // Stored blocks: at least as long as the text, so past the window.
    plain = repeated(rest, rest_size, k_long_plain + data[1] * 16u);
    packed = deflated(plain.data(), plain.size(), 0, shape);
    FUZZ_CHECK(packed.size() > pelqo::network::k_inflate_input_chunk);
  } else {
    plain.assign(rest, rest + rest_size);
    packed = deflated(plain.data(), plain.size(), encoder, shape);
  }
  const std::size_t n = plain.size();
  const std::size_t clen = packed.size();
  packed.resize(clen + trailing, 0xA5);

  auto out = pelqo::network::inflate_exact(packed, n);
  FUZZ_CHECK(out.ok());
  FUZZ_CHECK(std::ranges::equal(out.value(), plain));

  // One byte more than the stream holds is a short stream, never junk.
  auto over = pelqo::network::inflate_exact(packed, n + 1);
  FUZZ_CHECK(!over.ok());
  FUZZ_CHECK(over.error().message == "failed to fill whole buffer" ||
             over.error().message == "corrupt deflate stream");

  // The stream cut anywhere yields the same bytes (the output can be complete
  // before the trailer) or fails.
  if (clen > 0 && n > 0) {
    const std::size_t cut_at = (clen - 1) * data[1] / 255;
    const auto cut = pelqo::fuzz::exact_copy(packed.data(), cut_at);
    auto partial = pelqo::network::inflate_exact(cut, n);
    if (partial) FUZZ_CHECK(std::ranges::equal(partial.value(), plain));
  }
  return 0;
}
