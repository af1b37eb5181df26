#include "network/request_company.hpp"

#include "protocol/codecs.hpp"
#include "protocol/company.hpp"

namespace pelqo::net {

result<body_bytes> request_company_category(int fd, std::uint16_t market, std::string_view code) {
  const auto packet = proto::build_company_category_packet(market, code);
  return net::exchange(fd, packet);
}

result<std::string> request_company_content(int fd, std::uint16_t market, std::string_view code,
                                            std::string_view filename, std::uint32_t start,
                                            std::uint32_t length) {
  const auto packet = proto::build_company_content_packet(market, code, filename, start, length);
  auto body = net::exchange(fd, packet);
  if (!body) return std::move(body).error();
  const auto text = proto::company_content_bytes(body.value());
  return proto::decode_gbk_text(text.data(), text.size());
}

}  // namespace pelqo::net
