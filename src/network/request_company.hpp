// Company information files: the table of contents and one text slice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "network/connection.hpp"

namespace pelqo::net {

result<body_bytes> request_company_category(int fd, std::uint16_t market, std::string_view code);

// One slice of a company information file, decoded from GBK to UTF-8.
result<std::string> request_company_content(int fd, std::uint16_t market, std::string_view code,
                                            std::string_view filename, std::uint32_t start,
                                            std::uint32_t length);

}  // namespace pelqo::net
