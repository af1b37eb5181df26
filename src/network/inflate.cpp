#include "network/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace pelqo::network {

namespace {

// One inflate stream per thread, reset for each body: zlib's state and its
// 32 KiB window are allocated once per thread rather than once per response.
class inflater {
 public:
  inflater() noexcept = default;
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;
  ~inflater() {
    if (ok_) inflateEnd(&z_);
  }
  // The stream, ready for a new body; nullptr when zlib cannot set it up.
  z_stream* fresh() noexcept {
    if (!ok_) {
      z_ = z_stream{};
      ok_ = inflateInit(&z_) == Z_OK;
      return ok_ ? &z_ : nullptr;
    }
    return inflateReset(&z_) == Z_OK ? &z_ : nullptr;
  }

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

result<base::byte_buffer> inflate_exact(std::span<const std::uint8_t> compressed,
                                        std::size_t inflated_length) {
  if (inflated_length == 0) return base::byte_buffer{};
  thread_local inflater inf;
  z_stream* stream = inf.fresh();
  if (stream == nullptr) return engine_error::io("corrupt deflate stream");
  z_stream& z = *stream;
  // zlib first reads as far as it can with no room for output (the stream's
  // header, its first block's header and code tables): a stream that is
  // corrupt from its first bytes fails before a buffer of the announced
  // length is allocated and zeroed.
  std::uint8_t spare = 0;
  std::size_t fed = std::min(k_inflate_input_chunk, compressed.size());
  z.next_in = const_cast<Bytef*>(compressed.data());  // zlib does not write through next_in
  z.avail_in = static_cast<uInt>(fed);
  z.next_out = &spare;
  z.avail_out = 0;
  const int head = ::inflate(&z, Z_NO_FLUSH);
  if (head == Z_STREAM_END) return engine_error::io("failed to fill whole buffer");
  if (head == Z_DATA_ERROR || head == Z_NEED_DICT || head == Z_STREAM_ERROR) {
    return engine_error::io("corrupt deflate stream");
  }
  if (head == Z_MEM_ERROR) return engine_error::os(ENOMEM);

  base::byte_buffer out(inflated_length);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(inflated_length);
  // Once the output is full, the rest of the input is inflated into one
  // spare byte: a stream that goes on is longer than announced and yields
  // its first bytes, a stream that ends here has its checksum verified.
  // All the input is looked at either way, so the outcome never depends on
  // where the 32 KiB input window happened to end.
  bool full = false;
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

result<base::byte_buffer> frame_body(base::byte_buffer received, std::size_t inflated_length) {
  if (received.size() == inflated_length) return received;  // sent uncompressed
  if (inflated_length == 0) return base::byte_buffer{};
  return inflate_exact(received, inflated_length);
}

}  // namespace pelqo::network
