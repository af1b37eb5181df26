// The transaction-data exchange.
#pragma once

#include <cstdint>
#include <string_view>

#include "network/connection.hpp"

namespace pelqo::net {

result<body_bytes> request_transaction_data(int fd, std::uint16_t market, std::string_view code,
                                            std::uint16_t start, std::uint16_t count);

}  // namespace pelqo::net
