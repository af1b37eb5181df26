#include "protocol/transactions.hpp"

#include "protocol/packet_fields.hpp"

namespace pelqo::protocol {

namespace {
constexpr std::uint8_t k_transactions_prefix[5] = {0x17, 0x08, 0x01, 0x01, 0x01};
constexpr std::uint16_t k_transactions_command = 0x0FC5;
}  // namespace

std::array<std::uint8_t, k_transactions_packet_size> transactions_request::packet() const noexcept {
  std::array<std::uint8_t, k_transactions_packet_size> packet{};
  std::uint8_t* p = packet.data();
  store_request_header(p, k_transactions_prefix, packet.size(), k_transactions_command);
  store_u16le(p + 12, market);
  store_code_field(p + 14, code);
  store_u16le(p + 20, start);
  store_u16le(p + 22, count);
  return packet;
}

}  // namespace pelqo::protocol
