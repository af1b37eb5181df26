#include "network/request_transactions.hpp"

#include "protocol/transactions.hpp"

namespace pelqo::net {

result<body_bytes> request_transaction_data(int fd, std::uint16_t market, std::string_view code,
                                            std::uint16_t start, std::uint16_t count) {
  const auto packet = proto::build_transactions_packet(market, code, start, count);
  return net::exchange(fd, std::span<const std::uint8_t>(packet));
}

}  // namespace pelqo::net
