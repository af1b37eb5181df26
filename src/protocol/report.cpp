#include "protocol/report.hpp"

#include "protocol/packet_fields.hpp"

namespace pelqo::protocol {

report_packet report_request::packet() const noexcept {
  constexpr std::uint8_t prefix[5] = {0x12, 0x34, 0x00, 0x00, 0x00};
  report_packet p{};
  store_request_header(p.data(), prefix, p.size(), 0x06B9);
  store_u32le(&p[12], offset);
  store_u32le(&p[16], k_report_chunk_length);
  store_text_field(&p[20], k_report_name_width, filename);
  return p;
}

}  // namespace pelqo::protocol
