#include "protocol/codecs.hpp"

namespace pelqo::proto {

bar_datetime decode_bar_datetime_unchecked(std::uint16_t category, const std::uint8_t* p) noexcept {
  // Intraday categories pack the date and the minute of day.
  if (is_intraday_category(category)) {
    const std::uint32_t d = load_u16le_unchecked(p);
    const std::uint32_t t = load_u16le_unchecked(p + 2);
    const std::uint32_t md = d & 0x7FF;
    return bar_datetime{(d >> 11) + 2004, md / 100, md % 100, t / 60, t % 60};
  }
  const std::uint32_t v = load_u32le_unchecked(p);
  return bar_datetime{v / 10000, (v % 10000) / 100, v % 100, 15, 0};
}

}  // namespace pelqo::proto
