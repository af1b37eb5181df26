// Numeric socket addresses: a host "a.b.c.d" or "[v6]" and a port, never
// resolved.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelqo::network {

struct socket_address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const noexcept { return storage.ss_family; }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A numeric host ("a.b.c.d" or "[v6]") and its port.
std::optional<socket_address> socket_address_of(std::string_view host,
                                                std::uint16_t port) noexcept;

// "host:port", as messages name an address.
std::string address_text(std::string_view host, std::uint16_t port);

// The ValueError text of a host and port that are not an address.
std::string invalid_address_message(std::string_view host, std::uint16_t port);

}  // namespace pelqo::network
