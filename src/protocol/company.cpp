#include "protocol/company.hpp"

#include <cstring>

#include "protocol/packet_fields.hpp"
#include "text/decode.hpp"

namespace pelqo::protocol {

company_category_packet company_category_request::packet() const noexcept {
  constexpr std::uint8_t prefix[5] = {0x0F, 0x10, 0x9B, 0x00, 0x01};
  company_category_packet p{};
  store_request_header(p.data(), prefix, p.size(), 0x02CF);
  store_u16le(&p[12], market);
  store_code_field(&p[14], code);
  // offsets 20..23: u32 0
  return p;
}

company_content_packet company_content_request::packet() const noexcept {
  constexpr std::uint8_t prefix[5] = {0x07, 0x10, 0x9C, 0x00, 0x01};
  company_content_packet p{};
  store_request_header(p.data(), prefix, p.size(), 0x02D0);
  store_u16le(&p[12], market);
  store_code_field(&p[14], code);
  // offsets 20..21: u16 0
  store_text_field(&p[22], k_company_filename_width, filename);
  store_u32le(&p[102], start);
  store_u32le(&p[106], length);
  // offsets 110..113: u32 0
  return p;
}

namespace {

// A fixed text field ends at its first zero byte, or fills the whole width.
std::size_t text_field_length(const std::uint8_t* p, std::size_t width) noexcept {
  const void* nul = std::memchr(p, 0, width);
  return nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) : width;
}

}  // namespace

company_category_entry decode_company_category_entry_unchecked(const std::uint8_t* p) {
  constexpr std::size_t name_width = 64;
  const std::uint8_t* file = p + name_width;
  return {
      text::decode_server_text(p, text_field_length(p, name_width)),
      text::decode_utf8_lossy(file, text_field_length(file, k_company_filename_width)),
      base::load_u32le_unchecked(p + 144),
      base::load_u32le_unchecked(p + 148),
  };
}

}  // namespace pelqo::protocol
