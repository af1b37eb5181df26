#include "network/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace pelqo::network {

namespace {

// Owns one inflate stream; inflateEnd on every path.
class inflater {
 public:
  inflater() noexcept { ok_ = inflateInit(&z_) == Z_OK; }
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;
  ~inflater() {
    if (ok_) inflateEnd(&z_);
  }
  bool ok() const noexcept { return ok_; }
  z_stream& stream() noexcept { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// zlib's one error that a stream's trailer gives: the Adler-32 of the output
// does not match.
bool is_checksum_error(const z_stream& z) noexcept {
  return z.msg != nullptr && std::string_view(z.msg) == "incorrect data check";
}

}  // namespace

result<std::vector<std::uint8_t>> inflate_exact(std::span<const std::uint8_t> compressed,
                                                std::size_t inflated_length) {
  std::vector<std::uint8_t> out(inflated_length);
  if (inflated_length == 0) return out;
  inflater inf;
  if (!inf.ok()) return engine_error::io("corrupt deflate stream");
  z_stream& z = inf.stream();
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(inflated_length);
  // Once the output is full, the rest of the input is inflated into one
  // spare byte: a stream that goes on is longer than announced and yields
  // its first bytes, a stream that ends here has its checksum verified.
  // All the input is looked at either way, so the outcome never depends on
  // where the 32 KiB input window happened to end.
  std::uint8_t spare = 0;
  bool full = false;
  std::size_t fed = 0;
  for (;;) {
    if (!full && z.avail_out == 0) {
      full = true;
      z.next_out = &spare;
      z.avail_out = 1;
    }
    if (full && z.avail_out == 0) return out;  // the stream goes on past the announced length
    if (z.avail_in == 0) {
      if (fed == compressed.size()) {
        // The input ends inside the stream: the output is whole, its
        // checksum is not among the received bytes.
        if (full) return out;
        return engine_error::io("failed to fill whole buffer");
      }
      const std::size_t chunk = std::min(k_inflate_input_chunk, compressed.size() - fed);
      // zlib does not write through next_in.
      z.next_in = const_cast<Bytef*>(compressed.data() + fed);
      z.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // zlib has checked the Adler-32 trailer by now.
      if (!full && z.avail_out > 0) return engine_error::io("failed to fill whole buffer");
      return out;
    }
    if (rc == Z_DATA_ERROR) {
      // Past the announced bytes only a checksum that does not match counts;
      // anything else there belongs to a longer stream's unread part.
      if (z.avail_out == 0 && !full) full = true;
      if (!full || is_checksum_error(z)) return engine_error::io("corrupt deflate stream");
      return out;
    }
    if (rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) return engine_error::io("corrupt deflate stream");
    if (rc == Z_MEM_ERROR) return engine_error::os(ENOMEM);
    // Z_OK, or Z_BUF_ERROR when this input made no progress: feed more.
  }
}

result<std::vector<std::uint8_t>> frame_body(std::vector<std::uint8_t> received,
                                             std::size_t inflated_length) {
  if (received.size() == inflated_length) return received;  // sent uncompressed
  if (inflated_length == 0) return std::vector<std::uint8_t>{};
  return inflate_exact(received, inflated_length);
}

}  // namespace pelqo::network
