#include "network/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace pelqo::network {

namespace {

// Strict dotted quad: four decimal parts of 0-255, no leading zeros.
bool parse_ipv4(std::string_view text, in_addr& out) noexcept {
  std::uint32_t addr = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
    addr = (addr << 8) | value;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  out.s_addr = htonl(addr);
  return true;
}

}  // namespace

std::string address_text(std::string_view host, std::uint16_t port) {
  std::string text(host);
  text += ':';
  text += std::to_string(port);
  return text;
}

std::string invalid_address_message(std::string_view host, std::uint16_t port) {
  return "Invalid address '" + address_text(host, port) + "': invalid socket address syntax";
}

std::optional<socket_address> socket_address_of(std::string_view host,
                                                std::uint16_t port) noexcept {
  socket_address out;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    const std::string_view inner = host.substr(1, host.size() - 2);
    // inet_pton wants a NUL-terminated string, so a NUL inside the text would
    // cut it short and let what follows pass unread; a scope id ("%eth0") is
    // not accepted.
    char buf[INET6_ADDRSTRLEN + 1];
    if (inner.size() >= sizeof buf || inner.find_first_of(std::string_view("%\0", 2)) !=
                                          std::string_view::npos) {
      return std::nullopt;
    }
    std::memcpy(buf, inner.data(), inner.size());
    buf[inner.size()] = '\0';
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (inet_pton(AF_INET6, buf, &a.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&out.storage, &a, sizeof a);
    out.length = sizeof a;
    return out;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (!parse_ipv4(host, a.sin_addr)) return std::nullopt;
  std::memcpy(&out.storage, &a, sizeof a);
  out.length = sizeof a;
  return out;
}

}  // namespace pelqo::network
