#include "network/request_quotes.hpp"

#include <string>

namespace pelqo::net {

result<body_bytes> request_security_quotes(int fd, std::span<const proto::quote_entry> entries) {
  if (entries.size() > proto::k_max_quote_entries) {
    // The 16-bit length fields would wrap and the server would read a
    // corrupt packet; refuse rather than send it.
    return engine_error::fixed(
        error_class::value_error,
        "stock_list has " + std::to_string(entries.size()) +
            " entries, more than the " + std::to_string(proto::k_max_quote_entries) +
            " that fit in one request");
  }
  const auto packet = proto::build_quotes_packet(entries);
  return net::exchange(fd, std::span<const std::uint8_t>(packet));
}

}  // namespace pelqo::net
