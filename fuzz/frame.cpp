// The response reader: the input is what the server sends, then it closes.
// Frames are read from the received bytes until one fails; each must have
// the length its header announces or a known failure (the first inflated one
// of a sampled input must match the frame rules applied to its own slice of
// the stream), and the reader never takes more bytes than a frame holds. One
// input in sixteen is also sent over a socket pair, and its first frames are
// read from the socket, which must give frame for frame what the bytes gave.
// Most of those go over one pair kept for every input, read against a
// deadline already past (buffered bytes are read, the end of the stream is a
// time-out); one in four over a pair of its own that the server closes (the
// end is the peer's).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>

#include "check.hpp"
#include "network/connection.hpp"
#include "network/inflate.hpp"

using namespace pelqo;

namespace {

// Stays well inside the default AF_UNIX send buffer, so one write never blocks.
constexpr std::size_t k_max_stream = 96 * 1024;
constexpr std::size_t k_header = 16;
constexpr char k_short[] = "failed to fill whole buffer";
// Frames read from the socket, at most (each costs two system calls).
constexpr std::size_t k_socket_frames = 4;

struct socket_pair {
  int client = -1, server = -1;
  socket_pair() {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    client = fds[0];
    server = fds[1];
  }
  socket_pair(const socket_pair&) = delete;
  socket_pair& operator=(const socket_pair&) = delete;
  ~socket_pair() {
    ::close(client);
    ::close(server);
  }
};

FUZZ_ORACLE void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    FUZZ_CHECK(w > 0);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

FUZZ_ORACLE std::uint32_t fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// The same outcome from the socket as from the bytes.
FUZZ_ORACLE void check_same(result<network::body_bytes>& a, result<network::body_bytes>& b) {
  FUZZ_CHECK(a.ok() == b.ok());
  if (a) {
    FUZZ_CHECK(a.value() == b.value());
  } else {
    FUZZ_CHECK(a.error().message == b.error().message);
  }
}

// A stream over the socket: the request goes out whole first, then the
// server's bytes are read frame by frame.
class socket_stream {
 public:
  FUZZ_ORACLE socket_stream(const std::uint8_t* data, std::size_t size, bool peer_closes)
      : peer_closes_(peer_closes) {
    static socket_pair shared;
    if (peer_closes) own_.emplace();
    sp_ = peer_closes ? &*own_ : &shared;
    by_ = peer_closes ? network::steady_clock::now() + network::k_io_limit
                      : network::steady_clock::time_point{};
    write_all(sp_->server, data, size);
    static const std::uint8_t request[] = {0x0C, 0x01, 0x08, 0x64, 0x01, 0x01,
                                           0x02, 0x00, 0x02, 0x00, 0x01, 0x00};
    std::size_t sent = 0;
    FUZZ_CHECK(network::send_request(sp_->client, request, by_, hooks_, sent).ok());
    FUZZ_CHECK(sent == sizeof request);
    std::uint8_t seen[sizeof request];
    FUZZ_CHECK(::recv(sp_->server, seen, sizeof seen, MSG_WAITALL) == sizeof seen);
    FUZZ_CHECK(std::equal(seen, seen + sizeof seen, request));
    if (peer_closes) ::shutdown(sp_->server, SHUT_WR);
  }

  FUZZ_ORACLE result<network::body_bytes> next(std::size_t& received) {
    return network::read_response(sp_->client, by_, hooks_, received);
  }

  // A read that ran out of bytes: the peer's end, or the deadline's.
  FUZZ_ORACLE bool ran_out(const engine_error& e) const {
    return peer_closes_ ? e.message == k_short
                        : e.what == engine_error::kind::os && e.os_errno == EAGAIN;
  }

  // Nothing is left unread: the next read finds the end of the stream, or
  // no byte yet.
  FUZZ_ORACLE bool drained() const {
    std::uint8_t byte;
    const ssize_t n = ::recv(sp_->client, &byte, 1, MSG_DONTWAIT);
    return peer_closes_ ? n == 0 : n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Reads the rest of the stream past the reader, so that the kept pair is
  // empty for the next input; how many bytes there were.
  FUZZ_ORACLE std::size_t discard_rest() const {
    static std::uint8_t sink[k_max_stream];
    std::size_t n = 0;
    for (;;) {
      const ssize_t got = ::recv(sp_->client, sink, sizeof sink, MSG_DONTWAIT);
      if (got <= 0) break;
      n += static_cast<std::size_t>(got);
    }
    FUZZ_CHECK(drained());
    return n;
  }

 private:
  bool peer_closes_;
  std::optional<socket_pair> own_;
  const socket_pair* sp_ = nullptr;
  network::deadline by_;
  network::wait_hooks hooks_;
};

}  // namespace

// All of this file is the oracle: the engine code it calls is compiled
// apart, with coverage.
extern "C" FUZZ_ORACLE int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > k_max_stream) return 0;
  const std::span<const std::uint8_t> stream(data, size);
  // Picked by a hash of all the bytes, so that whatever the corpus holds,
  // about one execution in sixteen goes over a socket.
  const std::uint32_t pick = fnv1a(data, size);
  std::optional<socket_stream> sock;
  if (pick % 16 == 5) sock.emplace(data, size, (pick >> 4) % 4 == 0);

  std::size_t pos = 0;
  bool inflated_one = false;
  for (std::size_t frame = 0;; ++frame) {
    if (sock && frame == k_socket_frames) {
      FUZZ_CHECK(sock->discard_rest() == size - pos);
      sock.reset();
    }
    std::size_t received = pos;
    auto got = network::read_response(stream, received);
    const std::size_t left = size - pos;
    std::optional<result<network::body_bytes>> via_socket;
    std::size_t socket_received = 0;
    if (sock) via_socket.emplace(sock->next(socket_received));
    if (left < k_header || left < k_header + fuzz::le16(data + pos + 12)) {
      // The stream ends inside the frame: all of it is taken.
      FUZZ_CHECK(!got.ok() && got.error().message == k_short && received == size);
      if (sock) {
        FUZZ_CHECK(!via_socket->ok() && sock->ran_out(via_socket->error()));
        FUZZ_CHECK(socket_received == left && sock->drained());
      }
      break;
    }
    const std::uint8_t* h = data + pos;
    const std::size_t c = fuzz::le16(h + 12);
    const std::size_t u = fuzz::le16(h + 14);
    const std::uint8_t* sent = h + k_header;
    if (c == u || u == 0) {
      // Passed through or dropped: no inflating.
      FUZZ_CHECK(got.ok() && got.value().size() == u);
      FUZZ_CHECK(std::equal(got.value().begin(), got.value().end(), sent));
    } else if (!inflated_one) {
      // The first inflated frame of a stream against the frame rules on
      // its own slice, on a sample of the inputs (it inflates again); the
      // others only by their size or failure (the inflation itself is
      // fuzz_inflate's).
      inflated_one = true;
      fuzz::sampled_checks(data, size, [&] {
        auto expect = network::frame_body(network::body_bytes(sent, sent + c), u);
        check_same(got, expect);
      });
      if (got) FUZZ_CHECK(got.value().size() == u);
    } else if (got) {
      FUZZ_CHECK(got.value().size() == u);
    } else {
      FUZZ_CHECK(got.error().message == k_short || got.error().message == "corrupt deflate stream");
    }
    // A failed inflate still consumed exactly its frame: the next read starts
    // right after it.
    FUZZ_CHECK(received == pos + k_header + c);
    if (sock) {
      check_same(*via_socket, got);
      FUZZ_CHECK(socket_received == k_header + c);
    }
    pos = received;
  }
  return 0;
}
