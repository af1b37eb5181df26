#include "network/inflate.hpp"

#include <zlib.h>

#include <algorithm>

namespace pelqo::net {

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
  // Input goes in through a 32 KiB window; we stop as soon as the output is full.
  std::size_t fed = 0;
  while (z.avail_out > 0) {
    if (z.avail_in == 0) {
      if (fed == compressed.size()) return engine_error::io("failed to fill whole buffer");
      const std::size_t chunk = std::min(k_inflate_input_chunk, compressed.size() - fed);
      // zlib does not write through next_in.
      z.next_in = const_cast<Bytef*>(compressed.data() + fed);
      z.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      if (z.avail_out > 0) return engine_error::io("failed to fill whole buffer");
      break;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      return engine_error::io("corrupt deflate stream");
    }
    if (rc == Z_MEM_ERROR) return engine_error::os(ENOMEM);
    // Z_BUF_ERROR with input left cannot happen while output space remains;
    // with no input left the loop feeds more or reports the short stream.
  }
  return out;
}

result<std::vector<std::uint8_t>> frame_body(std::vector<std::uint8_t> received,
                                             std::size_t inflated_length) {
  if (received.size() == inflated_length) return received;  // sent uncompressed
  if (inflated_length == 0) return std::vector<std::uint8_t>{};
  return inflate_exact(received, inflated_length);
}

}  // namespace pelqo::net
