#include "network/request_report.hpp"

#include "protocol/report.hpp"

namespace pelqo::net {

result<body_bytes> request_report_file(int fd, std::string_view filename, std::uint32_t offset) {
  const auto packet = proto::build_report_packet(filename, offset);
  return net::exchange(fd, packet);
}

}  // namespace pelqo::net
