// Connect with its limit and set-up exchange; sending and receiving frames.
#include "network/connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "network/inflate.hpp"
#include "base/cursor.hpp"

namespace pelqo::network {

namespace {

constexpr std::size_t k_header_size = 16;

// The three fixed set-up packets, sent in this order by every connect.
constexpr std::array<std::uint8_t, 13> k_setup1 = {0x0C, 0x02, 0x18, 0x93, 0x00, 0x01, 0x03,
                                                   0x00, 0x03, 0x00, 0x0D, 0x00, 0x01};
constexpr std::array<std::uint8_t, 13> k_setup2 = {0x0C, 0x02, 0x18, 0x94, 0x00, 0x01, 0x03,
                                                   0x00, 0x03, 0x00, 0x0D, 0x00, 0x02};
constexpr std::array<std::uint8_t, 42> k_setup3 = {
    0x0C, 0x03, 0x18, 0x99, 0x00, 0x01, 0x20, 0x00, 0x20, 0x00, 0xDB, 0x0F, 0xD5, 0xD0,
    0xC9, 0xCC, 0xD6, 0xA4, 0xA8, 0xAF, 0x00, 0x00, 0x00, 0x8F, 0xC2, 0x25, 0x40, 0x13,
    0x00, 0x00, 0xD5, 0x00, 0xC9, 0xCC, 0xBD, 0xF0, 0xD7, 0xEA, 0x00, 0x00, 0x00, 0x02};

bool set_nonblocking(int fd, bool on) noexcept {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// Waits until `fd` reports one of `events` (or an error or hang-up, which the
// next call on it reports), against `by`. A signal tells the caller's check
// and, unless it aborts, waits again for the time left; the cancel
// descriptor ends the wait with ECANCELED. `round_up` rounds the time left up
// to whole milliseconds (data waits: no busy loop just before the deadline);
// else down, but at least 1 ms (the connect wait).
status wait_ready(int fd, short events, deadline by, const wait_hooks& hooks,
                  bool round_up = true) {
  for (;;) {
    const auto now = steady_clock::now();
    if (now >= by) return timed_out();
    const auto left = round_up ? std::chrono::ceil<std::chrono::milliseconds>(by - now)
                               : std::chrono::floor<std::chrono::milliseconds>(by - now);
    const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 1, 1 << 30));
    pollfd p[2] = {{fd, events, 0}, {hooks.cancel_fd, POLLIN, 0}};
    const nfds_t count = hooks.cancel_fd >= 0 ? 2 : 1;
    const int rc = ::poll(p, count, wait_ms);
    if (rc < 0) {
      const int err = errno;
      if (err != EINTR) return engine_error::os(err);
      if (hooks.on_interrupt && !hooks.on_interrupt(hooks.context)) return engine_error::aborted();
      continue;
    }
    if (count == 2 && p[1].revents != 0) return engine_error::os(ECANCELED);
    if (p[0].revents != 0) return ok_status();
  }
}

// Waits for the pending connect against one deadline.
status wait_connected(int fd, deadline by, const wait_hooks& hooks) {
  for (;;) {
    if (auto ready = wait_ready(fd, POLLOUT, by, hooks, false); !ready) {
      const engine_error& e = ready.error();
      if (e.what == engine_error::kind::os && e.os_errno == EAGAIN) {
        return engine_error::io("connection timed out");
      }
      return std::move(ready).error();
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) continue;
    if (p.revents & (POLLHUP | POLLERR)) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return engine_error::os(errno);
      if (err != 0) return engine_error::os(err);
      return engine_error::io("no error set after POLLHUP");
    }
    if (p.revents & POLLOUT) {
      // Writable can still mean a failed connect on some stacks.
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
        return engine_error::os(err);
      }
      return ok_status();
    }
  }
}

// The socket's own send and receive time-outs, set to k_io_limit because a
// connect sets them. No wait relies on them: every send and recv is
// MSG_DONTWAIT, and every wait polls for the time left of its deadline.
bool set_timeout(int fd, int option) noexcept {
  constexpr auto seconds = std::chrono::duration_cast<std::chrono::seconds>(k_io_limit);
  timeval tv{static_cast<time_t>(seconds.count()), 0};
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Moves `size` bytes through `io(done, left)`, a non-blocking send or recv
// that returns what the system call does, waiting for `events` whenever the
// socket is not ready. `moved` counts the bytes moved, also on failure. A
// call that moves nothing is `zero_text` ("failed to fill whole buffer" for
// the peer closing early).
template <class Io>
status transfer(int fd, short events, std::size_t size, deadline by, const wait_hooks& hooks,
                std::size_t& moved, const char* zero_text, Io&& io) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = io(done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      moved += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return engine_error::io(zero_text);
    const int err = errno;
    if (err == EINTR) {
      if (hooks.on_interrupt && !hooks.on_interrupt(hooks.context)) return engine_error::aborted();
      continue;
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return engine_error::os(err);
    if (auto ready = wait_ready(fd, events, by, hooks); !ready) return std::move(ready).error();
  }
  return ok_status();
}

// Reads exactly `size` bytes by `by`, counting them into `received`.
status read_exact(int fd, std::uint8_t* out, std::size_t size, deadline by,
                  const wait_hooks& hooks, std::size_t& received) {
  return transfer(fd, POLLIN, size, by, hooks, received, "failed to fill whole buffer",
                  [&](std::size_t done, std::size_t left) {
                    return ::recv(fd, out + done, left, MSG_DONTWAIT);
                  });
}

// A set-up answer is read and dropped within k_io_limit for the whole answer
// (a server that drips its bytes cannot stretch it); a failure just ends the
// discarding. Only a cancel or an abort is passed on.
status discard_setup_answer(int fd, const wait_hooks& hooks) {
  const auto settle = [](status s) -> status {
    if (s) return s;
    const engine_error& e = s.error();
    if (e.what == engine_error::kind::aborted ||
        (e.what == engine_error::kind::os && e.os_errno == ECANCELED)) {
      return std::move(s).error();
    }
    return ok_status();
  };
  std::size_t received = 0;
  const deadline by = steady_clock::now() + k_io_limit;
  std::array<std::uint8_t, k_header_size> header;
  auto got = read_exact(fd, header.data(), header.size(), by, hooks, received);
  if (!got) return settle(std::move(got));
  std::size_t left = base::load_u16le_unchecked(header.data() + 12);
  std::array<std::uint8_t, 4096> sink;
  while (left > 0) {
    const std::size_t n = std::min(left, sink.size());
    got = read_exact(fd, sink.data(), n, by, hooks, received);
    if (!got) return settle(std::move(got));
    left -= n;
  }
  return ok_status();
}

// Bytes that wait before a request is sent answer nothing that was asked:
// the stream is out of step. An orderly end of stream is left to the
// exchange itself to find.
bool bytes_waiting(int fd) noexcept {
  std::uint8_t byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

result<socket_fd> connect_with_limit(const socket_address& address,
                                     std::chrono::milliseconds limit, const wait_hooks& hooks) {
  const auto by = steady_clock::now() + limit;
  socket_fd fd{::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd.valid()) return engine_error::os(errno);
  if (!set_nonblocking(fd.get(), true)) return engine_error::os(errno);
  const int rc = ::connect(fd.get(), address.get(), address.length);
  const int connect_errno = errno;
  if (!set_nonblocking(fd.get(), false)) return engine_error::os(errno);
  if (rc != 0) {
    if (connect_errno != EINPROGRESS) return engine_error::os(connect_errno);
    auto waited = wait_connected(fd.get(), by, hooks);
    if (!waited) return std::move(waited).error();
  }
  return fd;
}

result<socket_fd> open_quote_connection(std::string_view ip, std::uint16_t port,
                                        const wait_hooks& hooks) {
  const auto address = socket_address_of(ip, port);
  if (!address) {
    return engine_error::fixed(error_class::value_error, invalid_address_message(ip, port));
  }
  auto connected = connect_with_limit(*address, k_connect_limit, hooks);
  if (!connected) {
    if (connected.error().what == engine_error::kind::aborted) return std::move(connected).error();
    return engine_error::fixed(error_class::connection_error,
                               "Connect failed: " + connected.error().message);
  }
  socket_fd fd = std::move(connected).value();
  if (!set_timeout(fd.get(), SO_RCVTIMEO)) {
    return engine_error::fixed(error_class::os_error,
                               "Failed to set read timeout: " + os_error_text(errno));
  }
  if (!set_timeout(fd.get(), SO_SNDTIMEO)) {
    return engine_error::fixed(error_class::os_error,
                               "Failed to set write timeout: " + os_error_text(errno));
  }
  for (std::span<const std::uint8_t> packet :
       {std::span<const std::uint8_t>(k_setup1), std::span<const std::uint8_t>(k_setup2),
        std::span<const std::uint8_t>(k_setup3)}) {
    std::size_t sent = 0;
    auto done = send_request(fd.get(), packet, steady_clock::now() + k_io_limit, hooks, sent);
    if (!done) return std::move(done).error();
    if (auto discarded = discard_setup_answer(fd.get(), hooks); !discarded) {
      return std::move(discarded).error();
    }
  }
  return fd;
}

status send_request(int fd, std::span<const std::uint8_t> packet, deadline by,
                    const wait_hooks& hooks, std::size_t& sent) {
  // MSG_NOSIGNAL: a closed peer is EPIPE, never SIGPIPE.
  return transfer(fd, POLLOUT, packet.size(), by, hooks, sent, "failed to write whole buffer",
                  [&](std::size_t done, std::size_t left) {
                    return ::send(fd, packet.data() + done, left, MSG_NOSIGNAL | MSG_DONTWAIT);
                  });
}

namespace {

// The frame's header and its body's compressed bytes, as received;
// `inflated` is the length the header announces once they are inflated.
// `read(out, n)` takes exactly n more bytes of the stream or fails.
template <class Read>
result<body_bytes> read_frame(Read&& read, std::size_t& inflated) {
  std::array<std::uint8_t, k_header_size> header;
  if (auto got = read(header.data(), header.size()); !got) return std::move(got).error();
  const std::size_t compressed = base::load_u16le_unchecked(header.data() + 12);
  inflated = base::load_u16le_unchecked(header.data() + 14);
  body_bytes body(compressed);
  if (compressed > 0) {
    if (auto got = read(body.data(), compressed); !got) return std::move(got).error();
  }
  return body;
}

result<body_bytes> read_frame(int fd, deadline by, const wait_hooks& hooks,
                              std::size_t& received, std::size_t& inflated) {
  return read_frame(
      [&](std::uint8_t* out, std::size_t n) { return read_exact(fd, out, n, by, hooks, received); },
      inflated);
}

// The exchange on a bare descriptor; `in_step` tells whether the stream is
// still where a request can start.
result<body_bytes> exchange_in_step(int fd, std::span<const std::uint8_t> packet,
                                    const wait_hooks& hooks, bool& in_step) {
  in_step = true;
  if (bytes_waiting(fd)) {
    in_step = false;
    return engine_error::fixed(error_class::connection_error, k_out_of_step);
  }
  std::size_t sent = 0;
  auto done = send_request(fd, packet, steady_clock::now() + k_io_limit, hooks, sent);
  if (!done) {
    in_step = sent == 0;
    return std::move(done).error();
  }
  std::size_t received = 0;
  std::size_t inflated = 0;
  auto frame = read_frame(fd, steady_clock::now() + k_io_limit, hooks, received, inflated);
  if (!frame) {
    // The answer is missing, late or cut: whatever of it comes later would
    // be read as the answer to the next request.
    in_step = false;
    return std::move(frame).error();
  }
  // A whole frame was read, so the stream stays in step even when its body
  // does not inflate.
  return frame_body(std::move(frame).value(), inflated);
}

}  // namespace

result<body_bytes> read_response(int fd, deadline by, const wait_hooks& hooks,
                                 std::size_t& received) {
  std::size_t inflated = 0;
  auto frame = read_frame(fd, by, hooks, received, inflated);
  if (!frame) return std::move(frame).error();
  return frame_body(std::move(frame).value(), inflated);
}

result<body_bytes> read_response(std::span<const std::uint8_t> stream, std::size_t& received) {
  // Bytes the stream does not hold are bytes a closing peer never sent.
  const auto read = [&](std::uint8_t* out, std::size_t n) -> status {
    const std::size_t left = received < stream.size() ? stream.size() - received : 0;
    const std::size_t take = std::min(n, left);
    std::copy_n(stream.data() + received, take, out);
    received += take;
    if (take < n) return engine_error::io("failed to fill whole buffer");
    return ok_status();
  };
  std::size_t inflated = 0;
  auto frame = read_frame(read, inflated);
  if (!frame) return std::move(frame).error();
  return frame_body(std::move(frame).value(), inflated);
}

result<body_bytes> exchange(socket_fd& connection, std::span<const std::uint8_t> packet,
                            const wait_hooks& hooks) {
  if (!connection.valid()) return engine_error::fixed(error_class::connection_error, "Not connected");
  bool in_step = true;
  auto body = exchange_in_step(connection.get(), packet, hooks, in_step);
  if (!in_step) connection.reset();  // a plain close: the peer sees the end of stream
  return body;
}

void shutdown_and_close(socket_fd fd) noexcept {
  if (fd.valid()) ::shutdown(fd.get(), SHUT_RDWR);  // errors ignored
}

}  // namespace pelqo::network
