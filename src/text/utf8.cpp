// UTF-8 in replacement mode: one U+FFFD per maximal invalid subpart. A byte
// that breaks a sequence is read again as the start of the next one.
#include "text/decode.hpp"
#include "text/decoders.hpp"

namespace pelqo::text {

std::size_t ascii_prefix(const std::uint8_t* bytes, std::size_t length) noexcept {
  std::size_t i = 0;
  while (i < length && bytes[i] < 0x80) ++i;
  return i;
}

char* utf8_into(const std::uint8_t* in, std::size_t length, char* out) noexcept {
  char32_t cp = 0;
  unsigned needed = 0, seen = 0;
  std::uint8_t lower = 0x80, upper = 0xBF;
  std::size_t i = 0;
  while (i < length) {
    const std::uint8_t b = in[i++];
    if (needed == 0) {
      if (b < 0x80) {
        *out++ = static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1Fu;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;  // no overlong forms
        if (b == 0xED) upper = 0x9F;  // no surrogates
        needed = 2;
        cp = b & 0xFu;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;  // no overlong forms
        if (b == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
        needed = 3;
        cp = b & 0x7u;
      } else {
        out = put_replacement(out);
      }
      continue;
    }
    if (b < lower || b > upper) {
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      --i;
      out = put_replacement(out);
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
    if (++seen != needed) continue;
    out = put_code_point(out, cp);
    cp = 0;
    needed = seen = 0;
  }
  if (needed != 0) out = put_replacement(out);
  return out;
}

bool is_utf8(const std::uint8_t* s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string decode_utf8_lossy(const std::uint8_t* bytes, std::size_t length) {
  if (text::ascii_prefix(bytes, length) == length) {
    return std::string(reinterpret_cast<const char*>(bytes), length);
  }
  return text::decode_into_string(bytes, length, text::utf8_into);
}

}  // namespace pelqo::text
