#include "network/request_finance.hpp"

#include "protocol/finance.hpp"

namespace pelqo::net {

result<body_bytes> request_finance_info(int fd, std::uint8_t market, std::string_view code) {
  const auto packet = proto::build_finance_packet(market, code);
  return net::exchange(fd, packet);
}

}  // namespace pelqo::net
