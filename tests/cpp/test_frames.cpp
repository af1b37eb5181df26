// Frames read from received bytes, and inflation on one thread's reused
// stream: whatever the previous body did, the next one starts afresh.
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "check.hpp"
#include "network/connection.hpp"
#include "network/inflate.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// A body (a buffer of its own kind) holds exactly these bytes.
bool holds(const pelqo::network::body_bytes& body, const bytes& b) {
  return std::equal(body.begin(), body.end(), b.begin(), b.end());
}

bytes zlib_of(const bytes& plain) {
  uLongf n = compressBound(static_cast<uLong>(plain.size()));
  bytes out(n);
  CHECK(compress2(out.data(), &n, plain.data(), static_cast<uLong>(plain.size()), 6) == Z_OK);
  out.resize(n);
  return out;
}

// A frame: 12 header bytes the reader does not look at, the length sent,
// the length inflated, the bytes sent.
bytes frame(const bytes& sent, std::size_t inflated) {
  bytes f(12, 0x5A);
  for (std::size_t v : {sent.size(), inflated}) {
    f.push_back(static_cast<std::uint8_t>(v));
    f.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  f.insert(f.end(), sent.begin(), sent.end());
  return f;
}

}  // namespace

TEST(frames_read_from_bytes_one_after_another) {
  const bytes plain = text(std::string(300, 'q') + "uote");
  std::vector<bytes> frames = {frame(text("abc"), 3), frame(zlib_of(plain), plain.size()),
                               frame(text("drop"), 0), frame({}, 0)};
  bytes stream;
  for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
  stream.insert(stream.end(), {1, 2, 3, 4, 5});  // a header cut by the peer's close

  const std::vector<bytes> bodies = {text("abc"), plain, {}, {}};
  std::size_t received = 0, expected = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto body = pelqo::network::read_response(stream, received);
    expected += frames[i].size();
    CHECK(body.ok() && holds(body.value(), bodies[i]));
    CHECK(received == expected);
  }
  auto cut = pelqo::network::read_response(stream, received);
  CHECK(!cut.ok() && cut.error().message == "failed to fill whole buffer");
  CHECK(received == stream.size());
}

TEST(frame_cut_inside_its_body_takes_all_there_is) {
  const bytes f = frame(text("body bytes"), 10);
  const bytes cut(f.begin(), f.end() - 3);
  std::size_t received = 0;
  auto body = pelqo::network::read_response(cut, received);
  CHECK(!body.ok() && body.error().message == "failed to fill whole buffer");
  CHECK(received == cut.size());
}

TEST(inflate_starts_afresh_after_every_kind_of_failure) {
  const bytes plain = text("bars quotes ticks bars quotes ticks");
  const bytes good = zlib_of(plain);
  bytes bad_block = good;
  bad_block[2] = 0xFF;  // a valid header, then a reserved block type
  bytes bad_check = good;
  bad_check.back() ^= 1;
  const std::vector<std::pair<bytes, const char*>> failures = {
      {text("not zlib at all"), "corrupt deflate stream"},
      {bad_block, "corrupt deflate stream"},
      {bad_check, "corrupt deflate stream"},
      {bytes(good.begin(), good.begin() + 6), "failed to fill whole buffer"},
      {{}, "failed to fill whole buffer"},
  };
  for (const auto& [input, message] : failures) {
    auto failed = pelqo::network::inflate_exact(input, plain.size());
    CHECK_MSG(!failed.ok() && failed.error().message == message, message);
    auto next = pelqo::network::inflate_exact(good, plain.size());
    CHECK(next.ok() && holds(next.value(), plain));
  }
  // A stream that goes on past the announced length gives its first bytes.
  auto head = pelqo::network::inflate_exact(good, 4);
  CHECK(head.ok() && holds(head.value(), text("bars")));
  auto again = pelqo::network::inflate_exact(good, plain.size());
  CHECK(again.ok() && holds(again.value(), plain));
}
