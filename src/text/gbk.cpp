// GBK text: BOM sniffing, then the UTF-8, UTF-16 or gb18030 decoder, all in
// replacement mode. Bytes that a decoder gives back after an error are read
// again: they are always the bytes just before the read position, so giving
// them back is a step back of the position.
#include <algorithm>

#include "text/decode.hpp"
#include "text/gbk_table.hpp"
#include "text/decoders.hpp"

namespace pelqo::text {

namespace {

constexpr bool in_range(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) noexcept {
  return b >= lo && b <= hi;
}

// The four-byte pointer's code point, or 0 where there is none.
char32_t ranges_code_point(std::uint32_t pointer) noexcept {
  // Pointers between the last BMP run and the start of the supplementary
  // planes, and beyond U+10FFFF, have no code point.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  // The last run starting at or before the pointer.
  const gbk::range_entry* run =
      std::upper_bound(gbk::k_ranges, gbk::k_ranges + gbk::k_range_count, pointer,
                       [](std::uint32_t p, const gbk::range_entry& e) { return p < e.pointer; }) -
      1;
  return static_cast<char32_t>(run->code_point + (pointer - run->pointer));
}

}  // namespace

char* gb18030_into(const std::uint8_t* in, std::size_t length, char* out) noexcept {
  std::uint8_t first = 0, second = 0, third = 0;
  std::size_t i = 0;
  while (i < length) {
    const std::uint8_t b = in[i++];
    if (third != 0) {
      if (!in_range(b, 0x30, 0x39)) {
        i -= 3;  // second, third and this byte are read again
        first = second = third = 0;
        out = put_replacement(out);
        continue;
      }
      const std::uint32_t pointer = (first - 0x81u) * (10u * 126u * 10u) +
                                    (second - 0x30u) * (10u * 126u) + (third - 0x81u) * 10u +
                                    (b - 0x30u);
      first = second = third = 0;
      const char32_t cp = ranges_code_point(pointer);
      out = cp != 0 ? put_code_point(out, cp) : put_replacement(out);
      continue;
    }
    if (second != 0) {
      if (in_range(b, 0x81, 0xFE)) {
        third = b;
        continue;
      }
      i -= 2;  // second and this byte are read again
      first = second = 0;
      out = put_replacement(out);
      continue;
    }
    if (first != 0) {
      if (in_range(b, 0x30, 0x39)) {
        second = b;
        continue;
      }
      const std::uint8_t lead = first;
      first = 0;
      if (in_range(b, 0x40, 0x7E) || in_range(b, 0x80, 0xFE)) {
        const unsigned offset = b < 0x7F ? 0x40 : 0x41;
        const std::size_t pointer = (lead - 0x81u) * 190u + (b - offset);
        const char32_t cp = gbk::k_two_byte[pointer];
        if (cp != 0) {
          out = put_code_point(out, cp);
          continue;
        }
      }
      if (b < 0x80) --i;  // an ASCII trail byte stands for itself
      out = put_replacement(out);
      continue;
    }
    if (b < 0x80) {
      *out++ = static_cast<char>(b);
    } else if (b == 0x80) {
      out = put_code_point(out, 0x20AC);
    } else if (b != 0xFF) {
      first = b;
    } else {
      out = put_replacement(out);
    }
  }
  // A sequence cut by the end is one error, whatever its length.
  if (first != 0 || second != 0 || third != 0) out = put_replacement(out);
  return out;
}

std::string decode_server_text(const std::uint8_t* bytes, std::size_t length) {
  if (text::ascii_prefix(bytes, length) == length) {
    return std::string(reinterpret_cast<const char*>(bytes), length);
  }
  // A byte order mark outranks the GBK fallback.
  if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    return text::decode_into_string(bytes + 3, length - 3, text::utf8_into);
  }
  if (length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    return text::decode_into_string(bytes + 2, length - 2,
                                    [](const std::uint8_t* b, std::size_t n, char* out) {
                                      return text::utf16_into(b, n, true, out);
                                    });
  }
  if (length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    return text::decode_into_string(bytes + 2, length - 2,
                                    [](const std::uint8_t* b, std::size_t n, char* out) {
                                      return text::utf16_into(b, n, false, out);
                                    });
  }
  return text::decode_into_string(bytes, length, text::gb18030_into);
}

}  // namespace pelqo::text
