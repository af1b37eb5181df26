// Field codecs: the packed volume float against IEEE single precision over
// the whole range where the two agree, and the varint cut by the end.
#include <cstring>

#include "check.hpp"
#include "protocol/codecs.hpp"

namespace {

double ieee(std::uint32_t w) {
  float f;
  std::memcpy(&f, &w, sizeof f);
  return static_cast<double>(f);
}

}  // namespace

TEST(volume_float_is_ieee_single_from_128_up) {
  // Every word from 128.0 up to the largest finite single.
  std::uint64_t mismatches = 0;
  for (std::uint64_t w = 0x43000000; w <= 0x7F7FFFFF; ++w) {
    const auto word = static_cast<std::uint32_t>(w);
    if (pelqo::protocol::decode_volume_float(word) != ieee(word)) {
      if (++mismatches < 5) CHECK_MSG(false, std::to_string(word));
    }
  }
  CHECK(mismatches == 0);
}

TEST(volume_float_is_ieee_single_below_128_where_b2_exceeds_128) {
  std::uint64_t mismatches = 0;
  for (std::uint32_t hi = 0; hi < 0x43; ++hi) {
    for (std::uint32_t b2 = 129; b2 <= 255; ++b2) {
      for (std::uint32_t low = 0; low <= 0xFFFF; ++low) {
        const std::uint32_t word = (hi << 24) | (b2 << 16) | low;
        if (pelqo::protocol::decode_volume_float(word) != ieee(word)) {
          if (++mismatches < 5) CHECK_MSG(false, std::to_string(word));
        }
      }
    }
  }
  CHECK(mismatches == 0);
}

TEST(varint_never_reads_past_the_body) {
  // Every cut of a long varint ends at the end of the body.
  const auto full = pelqo::test::hex("C1 FF FF FF FF FF FF FF FF FF 01");
  for (std::size_t n = 1; n <= full.size(); ++n) {
    const pelqo::test::exact_buffer buf({full.begin(), full.begin() + static_cast<long>(n)});
    const auto r = pelqo::protocol::decode_price_varint(buf.data(), buf.size(), 0);
    CHECK(r.position == n);
  }
}

TEST(varint_at_and_past_the_end) {
  struct row {
    const char* bytes;
    std::size_t position;
    std::int64_t value;
    std::size_t next;
  };
  const row rows[] = {
      {"05", 1, 0, 1},     // at the end: 0, position unchanged
      {"05", 7, 0, 7},     // past the end likewise
      {"81", 0, 1, 1},     // cut after the first byte: the bits so far
      {"C1", 0, -1, 1},    // with the first byte's sign
      {"C1 81", 0, -65, 2},
      {"40 00", 0, 0, 1},  // a negative zero takes one byte
  };
  for (const auto& r : rows) {
    const pelqo::test::exact_buffer buf(pelqo::test::hex(r.bytes));
    const auto got = pelqo::protocol::decode_price_varint(buf.data(), buf.size(), r.position);
    CHECK_MSG(got.value == r.value && got.position == r.next, r.bytes);
  }
}
