// zlib inflation of a response body to exactly the announced length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/byte_buffer.hpp"
#include "base/result.hpp"

namespace pelqo::network {

inline constexpr std::size_t k_inflate_input_chunk = 32 * 1024;

// Inflates one zlib stream until exactly `inflated_length` bytes exist; the
// rest of the input is ignored. "failed to fill whole buffer" when the stream
// ends early, "corrupt deflate stream" when it is not zlib.
result<base::byte_buffer> inflate_exact(std::span<const std::uint8_t> compressed,
                                        std::size_t inflated_length);

// The body of a frame from the bytes received for it and the inflated length
// its header announces: a body as long as that was sent uncompressed, an
// announced length of 0 is an empty body whatever was sent, and anything else
// is inflated to exactly that length.
result<base::byte_buffer> frame_body(base::byte_buffer received, std::size_t inflated_length);

}  // namespace pelqo::network
