// Report file download: one chunk per exchange.
#pragma once

#include <cstdint>
#include <string_view>

#include "network/connection.hpp"

namespace pelqo::net {

// Sends one chunk request and returns the response body as received.
result<body_bytes> request_report_file(int fd, std::string_view filename, std::uint32_t offset);

}  // namespace pelqo::net
