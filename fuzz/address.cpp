// The numeric host parser against the C library's own: "host:port" text is
// split at its last colon, and the host is accepted exactly when inet_pton
// takes it (a dotted quad, or an IPv6 address in brackets without a scope);
// the address is then the one inet_pton gives, with the port.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "check.hpp"
#include "network/address.hpp"

namespace {

bool reference_port(const std::string& t, unsigned& port) {
  if (t.empty() || t.size() > 5) return false;
  port = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port <= 65535;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t colon = text.rfind(':');
  unsigned port = 0;
  if (colon == std::string::npos || !reference_port(text.substr(colon + 1), port)) return 0;
  const std::string host = text.substr(0, colon);
  const auto parsed =
      pelqo::network::socket_address_of(host, static_cast<std::uint16_t>(port));

  bool accept = false;
  sockaddr_storage want{};
  if (host.find('\0') == std::string::npos) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      const std::string inner = host.substr(1, host.size() - 2);
      auto* a = reinterpret_cast<sockaddr_in6*>(&want);
      accept = inet_pton(AF_INET6, inner.c_str(), &a->sin6_addr) == 1;
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<std::uint16_t>(port));
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&want);
      accept = inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(port));
    }
  }
  FUZZ_CHECK(parsed.has_value() == accept);
  if (parsed) {
    const std::size_t n = parsed->family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    FUZZ_CHECK(parsed->length == n);
    FUZZ_CHECK(std::memcmp(&parsed->storage, &want, n) == 0);
  }
  return 0;
}
