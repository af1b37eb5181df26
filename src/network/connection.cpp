// Connect with its limit and set-up exchange; sending and receiving frames.
#include "network/connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <string>

#include "network/inflate.hpp"
#include "protocol/cursor.hpp"

namespace pelqo::net {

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

// Waits for the pending connect against one deadline; EINTR waits again for
// the time that is left.
status wait_connected(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return engine_error::io("connection timed out");
    // Whole milliseconds of what is left, rounded down, but at least 1.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1)));
    if (rc < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return engine_error::os(err);
    }
    if (rc == 0) continue;  // the deadline check above decides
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

bool set_timeout(int fd, int option) noexcept {
  timeval tv{k_io_timeout_seconds, 0};
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Reads exactly out.size() bytes. EINTR is retried; the peer closing early is
// "failed to fill whole buffer".
status read_exact(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return engine_error::io("failed to fill whole buffer");
    } else {
      const int err = errno;
      if (err == EINTR) continue;
      return engine_error::os(err);
    }
  }
  return ok_status();
}

// A set-up answer is read and dropped; any failure just ends the discarding.
void discard_setup_answer(int fd) {
  std::array<std::uint8_t, k_header_size> header;
  if (!read_exact(fd, header.data(), header.size())) return;
  std::size_t left = proto::load_u16le_unchecked(header.data() + 12);
  std::array<std::uint8_t, 4096> sink;
  while (left > 0) {
    const std::size_t n = std::min(left, sink.size());
    if (!read_exact(fd, sink.data(), n)) return;
    left -= n;
  }
}

}  // namespace

result<socket_fd> connect_with_limit(const socket_address& address,
                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  socket_fd fd{::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd.valid()) return engine_error::os(errno);
  if (!set_nonblocking(fd.get(), true)) return engine_error::os(errno);
  const int rc = ::connect(fd.get(), address.get(), address.length);
  const int connect_errno = errno;
  if (!set_nonblocking(fd.get(), false)) return engine_error::os(errno);
  if (rc != 0) {
    if (connect_errno != EINPROGRESS) return engine_error::os(connect_errno);
    auto waited = wait_connected(fd.get(), deadline);
    if (!waited) return std::move(waited).error();
  }
  return fd;
}

result<socket_fd> open_quote_connection(std::string_view ip, std::uint16_t port) {
  std::string text;
  text.reserve(ip.size() + 6);
  text.append(ip);
  text += ':';
  text += std::to_string(port);
  const auto address = parse_socket_address(text);
  if (!address) {
    return engine_error::fixed(error_class::value_error,
                               "Invalid address '" + text + "': " + k_invalid_address_syntax);
  }
  auto connected = connect_with_limit(*address, k_connect_limit);
  if (!connected) {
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
    auto sent = send_request(fd.get(), packet);
    if (!sent) return std::move(sent).error();
    discard_setup_answer(fd.get());
  }
  return fd;
}

status send_request(int fd, std::span<const std::uint8_t> packet) {
  std::size_t sent = 0;
  while (sent < packet.size()) {
    // MSG_NOSIGNAL: a closed peer is EPIPE, never SIGPIPE.
    const ssize_t n = ::send(fd, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return engine_error::io("failed to write whole buffer");
    } else {
      const int err = errno;
      if (err == EINTR) continue;
      return engine_error::os(err);
    }
  }
  return ok_status();
}

result<body_bytes> read_response(int fd) {
  std::array<std::uint8_t, k_header_size> header;
  if (auto got = read_exact(fd, header.data(), header.size()); !got) return std::move(got).error();
  const std::size_t compressed = proto::load_u16le_unchecked(header.data() + 12);
  const std::size_t inflated = proto::load_u16le_unchecked(header.data() + 14);
  body_bytes received(compressed);
  if (compressed > 0) {
    if (auto got = read_exact(fd, received.data(), compressed); !got) {
      return std::move(got).error();
    }
  }
  return frame_body(std::move(received), inflated);
}

result<body_bytes> exchange(int fd, std::span<const std::uint8_t> packet) {
  if (auto sent = send_request(fd, packet); !sent) return std::move(sent).error();
  return read_response(fd);
}

void shutdown_and_close(socket_fd fd) noexcept {
  if (fd.valid()) ::shutdown(fd.get(), SHUT_RDWR);  // errors ignored
}

}  // namespace pelqo::net
