#include "protocol/codecs.hpp"

namespace pelqo::protocol {

bar_datetime decode_bar_datetime_unchecked(std::uint16_t category, const std::uint8_t* p) noexcept {
  if (is_intraday_category(category)) {
    return unpack_intraday_datetime(base::load_u16le_unchecked(p), base::load_u16le_unchecked(p + 2));
  }
  const std::uint32_t v = base::load_u32le_unchecked(p);
  return bar_datetime{v / 10000, (v % 10000) / 100, v % 100, 15, 0};
}

}  // namespace pelqo::protocol
