#include "protocol/bars.hpp"

#include "protocol/packet_fields.hpp"

namespace pelqo::protocol {

bars_packet bars_request::packet() const noexcept {
  bars_packet p{};  // the trailing ten bytes stay zero
  constexpr std::uint8_t prefix[5] = {0x01, 0x08, 0x64, 0x01, 0x01};
  store_request_header(p.data(), prefix, p.size(), 0x052D);
  store_u16le(&p[12], market);
  store_code_field(&p[14], code);
  store_u16le(&p[20], category);
  store_u16le(&p[22], 1);
  store_u16le(&p[24], start);
  store_u16le(&p[26], count);
  return p;
}

}  // namespace pelqo::protocol
