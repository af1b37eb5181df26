#include "protocol/finance.hpp"

#include "protocol/packet_fields.hpp"

namespace pelqo::protocol {

finance_packet finance_request::packet() const noexcept {
  constexpr std::uint8_t prefix[5] = {0x1F, 0x18, 0x76, 0x00, 0x01};
  finance_packet p{};
  store_request_header(p.data(), prefix, p.size(), 0x0010);
  store_u16le(&p[12], 1);
  p[14] = market;
  store_code_field(&p[15], code);
  return p;
}

namespace {

inline double scaled(const std::uint8_t* p) noexcept {
  return static_cast<double>(base::load_f32le_unchecked(p)) * 10000.0;
}

}  // namespace

finance_record decode_finance_record_unchecked(const std::uint8_t* b) noexcept {
  finance_record r;
  r.liutongguben = scaled(b + 9);
  r.province = base::load_u16le_unchecked(b + 13);
  r.industry = base::load_u16le_unchecked(b + 15);
  r.updated_date = base::load_u32le_unchecked(b + 17);
  r.ipo_date = base::load_u32le_unchecked(b + 21);
  for (std::size_t k = 0; k < k_finance_figure_count; ++k) {
    const std::uint8_t* p = b + 25 + 4 * k;
    r.figures[k] = finance_figure_unscaled(k) ? static_cast<double>(base::load_f32le_unchecked(p)) : scaled(p);
  }
  return r;
}

}  // namespace pelqo::protocol
