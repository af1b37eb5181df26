// Numeric socket addresses: "a.b.c.d:port" or "[v6]:port", never resolved.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace pelqo::net {

struct socket_address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const noexcept { return storage.ss_family; }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline constexpr const char* k_invalid_address_syntax = "invalid socket address syntax";

std::optional<socket_address> parse_socket_address(std::string_view text) noexcept;

}  // namespace pelqo::net
