// The response reader over a socket: the input is what the server sends,
// then it closes. Frames are read until one fails; each must match the frame
// rules applied to its own slice of the stream, and the reader never takes
// more bytes than a frame holds.
#include <sys/socket.h>
#include <unistd.h>

#include "check.hpp"
#include "network/connection.hpp"
#include "network/inflate.hpp"

namespace {

// Stays well inside the default AF_UNIX send buffer, so one write never blocks.
constexpr std::size_t k_max_stream = 96 * 1024;
constexpr std::size_t k_header = 16;

struct socket_pair {
  int client = -1, server = -1;
  socket_pair() {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    client = fds[0];
    server = fds[1];
  }
  ~socket_pair() {
    ::close(client);
    if (server >= 0) ::close(server);
  }
};

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    FUZZ_CHECK(w > 0);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > k_max_stream) return 0;
  socket_pair sp;
  write_all(sp.server, data, size);

  // One exchange first: the request reaches the server whole.
  static const std::uint8_t request[] = {0x0C, 0x01, 0x08, 0x64, 0x01, 0x01, 0x02,
                                         0x00, 0x02, 0x00, 0x01, 0x00};
  const pelqo::network::wait_hooks hooks;
  const auto by = pelqo::network::steady_clock::now() + pelqo::network::k_io_limit;
  std::size_t sent = 0;
  FUZZ_CHECK(pelqo::network::send_request(sp.client, request, by, hooks, sent).ok());
  FUZZ_CHECK(sent == sizeof request);
  std::uint8_t seen[sizeof request];
  FUZZ_CHECK(::recv(sp.server, seen, sizeof seen, MSG_WAITALL) == sizeof seen);
  FUZZ_CHECK(std::equal(seen, seen + sizeof seen, request));
  ::shutdown(sp.server, SHUT_WR);

  std::size_t pos = 0;
  bool inflated_one = false;
  for (;;) {
    std::size_t received = 0;
    auto got = pelqo::network::read_response(sp.client, by, hooks, received);
    const std::size_t left = size - pos;
    if (left < k_header) {
      FUZZ_CHECK(!got.ok() && got.error().message == "failed to fill whole buffer");
      break;
    }
    const std::uint8_t* h = data + pos;
    const std::size_t c = pelqo::fuzz::le16(h + 12);
    const std::size_t u = pelqo::fuzz::le16(h + 14);
    if (left < k_header + c) {
      FUZZ_CHECK(!got.ok() && got.error().message == "failed to fill whole buffer");
      break;
    }
    const std::uint8_t* sent = h + k_header;
    if (c == u || u == 0) {
      // Passed through or dropped: no inflating.
      FUZZ_CHECK(got.ok() && got.value().size() == u);
      FUZZ_CHECK(std::equal(got.value().begin(), got.value().end(), sent));
    } else if (!inflated_one) {
      // The first inflated frame of a stream against the frame rules on
      // its own slice; the others only by their size or failure (the
      // inflation itself is fuzz_inflate's).
      inflated_one = true;
      auto expect = pelqo::network::frame_body(pelqo::fuzz::exact_copy(sent, c), u);
      FUZZ_CHECK(got.ok() == expect.ok());
      if (got) {
        FUZZ_CHECK(got.value() == expect.value());
      } else {
        FUZZ_CHECK(got.error().message == expect.error().message);
      }
    } else if (got) {
      FUZZ_CHECK(got.value().size() == u);
    } else {
      FUZZ_CHECK(got.error().message == "failed to fill whole buffer" ||
                 got.error().message == "corrupt deflate stream");
    }
    // A failed inflate still consumed exactly its frame: the next read starts
    // right after it.
    FUZZ_CHECK(received == k_header + c);
    pos += k_header + c;
  }
  return 0;
}
