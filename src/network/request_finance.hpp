// Finance information: one exchange per security.
#pragma once

#include <cstdint>
#include <string_view>

#include "network/connection.hpp"

namespace pelqo::net {

result<body_bytes> request_finance_info(int fd, std::uint8_t market, std::string_view code);

}  // namespace pelqo::net
