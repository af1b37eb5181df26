#include "protocol/xdxr.hpp"

#include "protocol/packet_fields.hpp"

namespace pelqo::protocol {

namespace {

constexpr std::uint8_t k_xdxr_prefix[5] = {0x1F, 0x18, 0x76, 0x00, 0x01};
constexpr std::uint16_t k_xdxr_command = 0x000F;

}  // namespace

std::array<std::uint8_t, k_xdxr_packet_size> xdxr_request::packet() const noexcept {
  std::array<std::uint8_t, k_xdxr_packet_size> packet{};
  std::uint8_t* p = packet.data();
  store_request_header(p, k_xdxr_prefix, packet.size(), k_xdxr_command);
  store_u16le(p + 12, 1);
  p[14] = market;
  store_code_field(p + 15, code);
  return packet;
}

}  // namespace pelqo::protocol
