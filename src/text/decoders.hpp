// The text decoders behind decode_server_text and decode_utf8_lossy. Each writes
// UTF-8 into a buffer that the caller has sized to 3 bytes per input byte:
// no input byte, alone or restored and read again, yields more than that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelqo::text {

// Output bytes reserved per input byte.
inline constexpr std::size_t k_max_expansion = 3;

inline char* put_code_point(char* out, char32_t cp) noexcept {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

inline char* put_replacement(char* out) noexcept { return put_code_point(out, 0xFFFD); }

// Length of the leading run of ASCII bytes.
std::size_t ascii_prefix(const std::uint8_t* bytes, std::size_t length) noexcept;

// Decoders in replacement mode; each returns the end of what it wrote.
char* gb18030_into(const std::uint8_t* bytes, std::size_t length, char* out) noexcept;
char* utf8_into(const std::uint8_t* bytes, std::size_t length, char* out) noexcept;
char* utf16_into(const std::uint8_t* bytes, std::size_t length, bool big_endian,
                 char* out) noexcept;

// Runs `decoder` over the input into one string allocated for the worst case
// and cut to what was written.
template <class Decoder>
std::string decode_into_string(const std::uint8_t* bytes, std::size_t length, Decoder&& decoder) {
  std::string out(length * k_max_expansion, '\0');
  char* end = decoder(bytes, length, out.data());
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

}  // namespace pelqo::text
