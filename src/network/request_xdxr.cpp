#include "network/request_xdxr.hpp"

#include "protocol/xdxr.hpp"

namespace pelqo::net {

result<body_bytes> request_xdxr_info(int fd, std::uint8_t market, std::string_view code) {
  const auto packet = proto::build_xdxr_packet(market, code);
  return net::exchange(fd, std::span<const std::uint8_t>(packet));
}

}  // namespace pelqo::net
