// The quote-server connection: connect with its set-up exchange, and framing.
//
// Every wait polls for the time left of one deadline on the monotonic clock,
// so however the bytes arrive and however often a signal interrupts, one
// operation ends by its limit. A wait also watches the caller's cancel
// descriptor, and tells the caller of every signal that interrupts it.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "network/address.hpp"
#include "network/socket_fd.hpp"
#include "base/byte_buffer.hpp"
#include "base/result.hpp"

namespace pelqo::network {

using steady_clock = std::chrono::steady_clock;
using deadline = steady_clock::time_point;

inline constexpr std::chrono::milliseconds k_connect_limit{5000};
// Sending one packet, and receiving one response (header and body), each.
inline constexpr std::chrono::milliseconds k_io_limit{10000};

using body_bytes = base::byte_buffer;

// What a wait watches besides its socket. The default watches nothing and
// retries a wait that a signal interrupted, for the time left.
struct wait_hooks {
  // Polled together with the socket (never read): once it is readable the
  // operation ends with ECANCELED. An eventfd or the read end of a pipe that
  // another thread writes to cancel; -1 for none.
  int cancel_fd = -1;
  // Called on the waiting thread whenever a signal interrupts a wait.
  // Returning false ends the operation with an `aborted` error; the caller
  // keeps the reason (the module: the exception a signal handler raised).
  bool (*on_interrupt)(void* context) = nullptr;
  void* context = nullptr;
};

// The error of a wait that ran out of time: would-block, as an expired
// socket time-out reports it.
inline engine_error timed_out() { return engine_error::os(EAGAIN); }

// TCP connect with close-on-exec and no SIGPIPE, bounded by `limit`.
// The error is the failure's own text ("connection timed out", or an os error).
result<socket_fd> connect_with_limit(const socket_address& address,
                                     std::chrono::milliseconds limit,
                                     const wait_hooks& hooks = {});

// What ZelClient.connect does on the network: parse the address, connect
// within k_connect_limit, set the time-outs, run the set-up exchange. The
// caller installs the returned socket. Each set-up answer is read whole
// within k_io_limit (one deadline for all its bytes) or dropped there, so a
// connect ends within k_connect_limit + 3 x k_io_limit.
result<socket_fd> open_quote_connection(std::string_view ip, std::uint16_t port,
                                        const wait_hooks& hooks = {});

// Writes the whole packet by `by`; `sent` counts the bytes written so far,
// also when it fails.
status send_request(int fd, std::span<const std::uint8_t> packet, deadline by,
                    const wait_hooks& hooks, std::size_t& sent);

// Reads one response frame (header and body) by `by` and returns its body,
// inflated to exactly the announced length; `received` counts the bytes
// taken from the socket so far, also when it fails.
result<body_bytes> read_response(int fd, deadline by, const wait_hooks& hooks,
                                 std::size_t& received);

// The same frame reading over bytes already received: `stream` is what the
// server sent from `received` on, followed by its closing, and `received`
// moves past the bytes the frame takes, also when it fails.
result<body_bytes> read_response(std::span<const std::uint8_t> stream, std::size_t& received);

// One request/response exchange on a connection: exactly one send (at most
// k_io_limit) and one receive (at most k_io_limit). The exchange keeps the
// stream in step or drops it: when it fails after the first byte was sent
// (an error, a time-out, the peer closing, a cancel or an abort part-way),
// or when bytes are already waiting before the send ("out of step"), the
// socket is closed (no shutdown) and `connection` is left empty. A failure
// before any byte was sent, or a frame read whole that does not inflate,
// keeps it. An empty `connection` is ConnectionError "Not connected".
result<body_bytes> exchange(socket_fd& connection, std::span<const std::uint8_t> packet,
                            const wait_hooks& hooks = {});

// The message of the out-of-step failure.
inline constexpr const char* k_out_of_step =
    "Connection out of step: the server sent data that no request asked for; connect again";

// disconnect: shut down both ways (errors ignored) and close.
void shutdown_and_close(socket_fd fd) noexcept;

}  // namespace pelqo::network
