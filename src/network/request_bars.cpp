#include "network/request_bars.hpp"

#include "protocol/bars.hpp"

namespace pelqo::net {

result<body_bytes> request_security_bars(int fd, std::uint16_t category, std::uint16_t market,
                                         std::string_view code, std::uint16_t start,
                                         std::uint16_t count) {
  const auto packet = proto::build_security_bars_packet(category, market, code, start, count);
  return net::exchange(fd, std::span<const std::uint8_t>(packet));
}

}  // namespace pelqo::net
