// UTF-16 (either byte order) in replacement mode. A code unit that does not
// complete a pending leading surrogate is read again on its own.
#include "text/decoders.hpp"

namespace pelqo::text {

char* utf16_into(const std::uint8_t* in, std::size_t length, bool big_endian,
                 char* out) noexcept {
  char32_t leading_surrogate = 0;  // 0: none pending
  std::size_t i = 0;
  while (i + 2 <= length) {
    const char32_t unit = big_endian ? static_cast<char32_t>((in[i] << 8) | in[i + 1])
                                     : static_cast<char32_t>((in[i + 1] << 8) | in[i]);
    i += 2;
    const bool is_leading = unit >= 0xD800 && unit <= 0xDBFF;
    const bool is_trailing = unit >= 0xDC00 && unit <= 0xDFFF;
    if (leading_surrogate != 0) {
      const char32_t lead = leading_surrogate;
      leading_surrogate = 0;
      if (is_trailing) {
        out = put_code_point(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      i -= 2;
      out = put_replacement(out);
      continue;
    }
    if (is_leading) {
      leading_surrogate = unit;
    } else if (is_trailing) {
      out = put_replacement(out);
    } else {
      out = put_code_point(out, unit);
    }
  }
  // A lone byte or a leading surrogate left at the end is one error.
  if (i < length || leading_surrogate != 0) out = put_replacement(out);
  return out;
}

}  // namespace pelqo::text
