#include "protocol/quotes.hpp"

#include "protocol/packet_fields.hpp"
#include "text/decode.hpp"

namespace pelqo::protocol {

namespace {

constexpr std::uint8_t k_quotes_prefix[5] = {0x01, 0x20, 0x63, 0x00, 0x02};
constexpr std::uint16_t k_quotes_command = 0x053E;
constexpr std::size_t k_quotes_fixed_size = 22;

}  // namespace

std::vector<std::uint8_t> quotes_request::packet() const {
  const std::size_t n = stock_list.size();
  std::vector<std::uint8_t> packet(k_quotes_fixed_size + k_quote_entry_size * n);
  std::uint8_t* p = packet.data();
  store_request_header(p, k_quotes_prefix, packet.size(), k_quotes_command);
  store_u16le(p + 12, 0x0005);  // bytes 12..19: 05 00 and six zero bytes
  store_u16le(p + 20, static_cast<std::uint16_t>(n));
  p += k_quotes_fixed_size;
  for (const auto& [market, code] : stock_list) {
    p[0] = market;
    store_code_field(p + 1, code);
    p += k_quote_entry_size;
  }
  return packet;
}

std::string_view quote_code_text(base::bytes_view six) noexcept {
  const auto* s = six.data();
  if (!text::is_utf8(s, six.size())) return {};
  std::size_t n = six.size();
  while (n > 0 && s[n - 1] == 0) --n;
  return {reinterpret_cast<const char*>(s), n};
}

}  // namespace pelqo::protocol
