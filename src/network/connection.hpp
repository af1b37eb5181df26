// The quote-server connection: connect with its set-up exchange, and framing.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "network/address.hpp"
#include "network/socket_fd.hpp"
#include "protocol/result.hpp"

namespace pelqo::net {

inline constexpr std::chrono::milliseconds k_connect_limit{5000};
inline constexpr int k_io_timeout_seconds = 10;

using body_bytes = std::vector<std::uint8_t>;

// TCP connect with close-on-exec and no SIGPIPE, bounded by `limit`.
// The error is the failure's own text ("connection timed out", or an os error).
result<socket_fd> connect_with_limit(const socket_address& address,
                                     std::chrono::milliseconds limit);

// `connect` steps 1-7: parse, connect, time-outs, the set-up exchange.
// The caller installs the returned socket.
result<socket_fd> open_quote_connection(std::string_view ip, std::uint16_t port);

// Writes the whole packet.
status send_request(int fd, std::span<const std::uint8_t> packet);

// Reads one response frame and returns its body, inflated to exactly the
// announced length.
result<body_bytes> read_response(int fd);

// One request/response exchange: exactly one send and one receive.
result<body_bytes> exchange(int fd, std::span<const std::uint8_t> packet);

// disconnect: shut down both ways (errors ignored) and close.
void shutdown_and_close(socket_fd fd) noexcept;

}  // namespace pelqo::net
