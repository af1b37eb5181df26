// Text to UTF-8: the server's text and UTF-8 of unknown quality.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelqo::text {

// The server's text to UTF-8, in replacement mode: a byte-order mark picks
// UTF-8 or UTF-16, anything else is GBK (the gb18030 decoder).
std::string decode_server_text(const std::uint8_t* bytes, std::size_t length);

// Well-formed UTF-8 in the strict sense: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short.
bool is_utf8(const std::uint8_t* bytes, std::size_t length) noexcept;

// UTF-8 with each maximal invalid subpart replaced by U+FFFD.
std::string decode_utf8_lossy(const std::uint8_t* bytes, std::size_t length);

}  // namespace pelqo::text
