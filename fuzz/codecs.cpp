// The field codecs over arbitrary bytes: varint walks never pass the end and
// always advance; an independent encoder round-trips through the decoder;
// the packed volume word agrees with IEEE single precision where it must;
// packed dates decode to fields that give back the bytes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "check.hpp"
#include "protocol/codecs.hpp"

using namespace pelqo::protocol;
using pelqo::fuzz::exact_copy;

namespace {

// Sign and magnitude: six value bits and the sign in the first byte, then
// seven bits a byte, bit 7 meaning "more follows".
void encode_varint(std::int64_t v, std::vector<std::uint8_t>& out) {
  const bool negative = v < 0;
  std::uint64_t m = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::uint8_t b = static_cast<std::uint8_t>((m & 0x3F) | (negative ? 0x40 : 0));
  m >>= 6;
  while (m != 0) {
    out.push_back(static_cast<std::uint8_t>(b | 0x80));
    b = static_cast<std::uint8_t>(m & 0x7F);
    m >>= 7;
  }
  out.push_back(b);
}

void check_varint_walk(const std::vector<std::uint8_t>& body) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    const auto r = decode_price_varint(body.data(), body.size(), pos);
    FUZZ_CHECK(r.position > pos);
    FUZZ_CHECK(r.position <= body.size());
    pos = r.position;
  }
  const auto end = decode_price_varint(body.data(), body.size(), body.size());
  FUZZ_CHECK(end.value == 0 && end.position == body.size());
  const auto past = decode_price_varint(body.data(), body.size(), body.size() + 5);
  FUZZ_CHECK(past.value == 0 && past.position == body.size() + 5);
}

void check_varint_roundtrip(const std::uint8_t* data, std::size_t size) {
  std::vector<std::int64_t> values;
  std::vector<std::uint8_t> encoded;
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i + 8 <= size && values.size() < 64; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    // Shift by the low bits so that short encodings are common too.
    const auto v = static_cast<std::int64_t>(w) >> (w & 63);
    values.push_back(v);
    encode_varint(v, encoded);
    ends.push_back(encoded.size());
  }
  const auto body = exact_copy(encoded.data(), encoded.size());
  std::size_t pos = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const auto r = decode_price_varint(body.data(), body.size(), pos);
    FUZZ_CHECK(r.value == values[k]);
    FUZZ_CHECK(r.position == ends[k]);
    pos = r.position;
  }
  // Cut inside the last value: the values before it are intact and the cut
  // one ends the body.
  if (!values.empty() && ends.back() > (values.size() > 1 ? ends[values.size() - 2] : 0) + 1) {
    const std::size_t cut = ends.back() - 1;
    const auto shorter = exact_copy(body.data(), cut);
    std::size_t p = 0;
    for (std::size_t k = 0; k + 1 < values.size(); ++k) {
      const auto r = decode_price_varint(shorter.data(), shorter.size(), p);
      FUZZ_CHECK(r.value == values[k]);
      p = r.position;
    }
    FUZZ_CHECK(decode_price_varint(shorter.data(), shorter.size(), p).position == cut);
  }
}

void check_volume_words(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    const std::uint32_t w = pelqo::base::load_u32le_unchecked(data + i);
    const double v = decode_volume_float(w);
    FUZZ_CHECK(std::isfinite(v) && v > 0);
    const unsigned b2 = (w >> 16) & 0xFF;
    const bool ieee = (w >= 0x43000000u && w <= 0x7F7FFFFFu) || (w < 0x43000000u && b2 > 128);
    if (ieee) {
      float f;
      std::memcpy(&f, &w, 4);
      FUZZ_CHECK(v == static_cast<double>(f));
    }
  }
}

void check_datetime(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  const std::uint16_t category = data[0] % 2 ? data[1] : static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  const auto body = exact_copy(data + 3, size - 3);
  for (std::size_t pos = 0; pos <= body.size() + 1; ++pos) {
    pelqo::base::byte_cursor cur(body, pos);
    const auto dt = read_bar_datetime(cur, category);
    if (pos + 4 > body.size()) {
      FUZZ_CHECK(!dt && cur.position() == std::min(pos, body.size()));
      continue;
    }
    FUZZ_CHECK(cur.position() == pos + 4);
    FUZZ_CHECK(dt.has_value());
    const std::uint8_t* p = body.data() + pos;
    const bool packed = category <= 8 && category != 4 && category != 5 && category != 6;
    if (packed) {
      FUZZ_CHECK(dt->year >= 2004 && dt->minute < 60 && dt->day < 100);
      const std::uint32_t d = ((dt->year - 2004) << 11) | (dt->month * 100 + dt->day);
      FUZZ_CHECK(pelqo::base::load_u16le_unchecked(p) == d);
      FUZZ_CHECK(pelqo::base::load_u16le_unchecked(p + 2) == dt->hour * 60 + dt->minute);
    } else {
      FUZZ_CHECK(dt->hour == 15 && dt->minute == 0 && dt->month < 100 && dt->day < 100);
      FUZZ_CHECK(pelqo::base::load_u32le_unchecked(p) == dt->year * 10000 + dt->month * 100 + dt->day);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_varint_walk(exact_copy(data, size));
  check_varint_roundtrip(data, size);
  check_volume_words(data, size);
  check_datetime(data, size);
  return 0;
}
