#include "protocol/xdxr.hpp"

#include "protocol/packet_fields.hpp"

namespace pelqo::proto {

namespace {

constexpr std::uint8_t k_xdxr_prefix[5] = {0x1F, 0x18, 0x76, 0x00, 0x01};
constexpr std::uint16_t k_xdxr_command = 0x000F;

// Index 0 is the name of every category outside 1..14.
constexpr std::string_view k_category_names[k_xdxr_named_categories + 1] = {
    "\u672A\u77E5",                          // unknown
    "\u9664\u6743\u9664\u606F",              // 1 ex-rights and ex-dividend
    "\u9001\u914D\u80A1\u4E0A\u5E02",        // 2 bonus or rights shares listed
    "\u975E\u6D41\u901A\u80A1\u4E0A\u5E02",  // 3 non-tradable shares listed
    "\u672A\u77E5\u80A1\u672C\u53D8\u52A8",  // 4 unknown change of share capital
    "\u80A1\u672C\u53D8\u5316",              // 5 change of share capital
    "\u589E\u53D1\u65B0\u80A1",              // 6 additional issue
    "\u80A1\u4EFD\u56DE\u8D2D",              // 7 buy-back
    "\u589E\u53D1\u65B0\u80A1\u4E0A\u5E02",  // 8 additional issue listed
    "\u8F6C\u914D\u80A1\u4E0A\u5E02",        // 9 transferred rights shares listed
    "\u53EF\u8F6C\u503A\u4E0A\u5E02",        // 10 convertible bonds listed
    "\u6269\u7F29\u80A1",                    // 11 split or consolidation
    "\u975E\u6D41\u901A\u80A1\u7F29\u80A1",  // 12 non-tradable shares consolidated
    "\u9001\u8BA4\u8D2D\u6743\u8BC1",        // 13 call warrants
    "\u9001\u8BA4\u6CBD\u6743\u8BC1",        // 14 put warrants
};

}  // namespace

std::string_view xdxr_category_name(std::uint8_t category) noexcept {
  return category >= 1 && category <= k_xdxr_named_categories ? k_category_names[category]
                                                              : k_category_names[0];
}

std::array<std::uint8_t, k_xdxr_packet_size> build_xdxr_packet(std::uint8_t market,
                                                               std::string_view code) noexcept {
  std::array<std::uint8_t, k_xdxr_packet_size> packet{};
  std::uint8_t* p = packet.data();
  store_request_header(p, k_xdxr_prefix, packet.size(), k_xdxr_command);
  store_u16le(p + 12, 1);
  p[14] = market;
  store_code_field(p + 15, code);
  return packet;
}

}  // namespace pelqo::proto
