// The security bars exchange.
#pragma once

#include <cstdint>
#include <string_view>

#include "network/connection.hpp"

namespace pelqo::net {

// Sends the bars request on `fd` and returns the inflated response body.
result<body_bytes> request_security_bars(int fd, std::uint16_t category, std::uint16_t market,
                                         std::string_view code, std::uint16_t start,
                                         std::uint16_t count);

}  // namespace pelqo::net
