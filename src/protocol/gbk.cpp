// Placeholder until the gb18030 decoder lands: ASCII passes, other bytes become U+FFFD.
#include "protocol/codecs.hpp"

namespace pelqo::proto {

std::string decode_gbk_text(const std::uint8_t* bytes, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] < 0x80) out += static_cast<char>(bytes[i]);
    else out += "\xEF\xBF\xBD";
  }
  return out;
}

std::string decode_utf8_lossy(const std::uint8_t* bytes, std::size_t length) {
  return decode_gbk_text(bytes, length);
}

}  // namespace pelqo::proto
