// The security-quotes exchange.
#pragma once

#include <span>

#include "network/connection.hpp"
#include "protocol/quotes.hpp"

namespace pelqo::net {

// One quote request for all entries. A list longer than one request can
// describe is refused with ValueError before anything is sent.
result<body_bytes> request_security_quotes(int fd, std::span<const proto::quote_entry> entries);

}  // namespace pelqo::net
