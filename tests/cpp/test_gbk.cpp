// GBK text decoding against the index files themselves, and the malformed
// and byte-order-mark shapes written out byte by byte.
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "check.hpp"
#include "protocol/codecs.hpp"
#include "text/decode.hpp"

namespace {

using pelqo::test::exact_buffer;
using pelqo::test::hex;
using pelqo::test::show;

std::string gbk(const std::vector<std::uint8_t>& bytes) {
  const exact_buffer buf(bytes);
  return pelqo::text::decode_server_text(buf.data(), buf.size());
}

std::string utf8(const std::vector<std::uint8_t>& bytes) {
  const exact_buffer buf(bytes);
  return pelqo::text::decode_utf8_lossy(buf.data(), buf.size());
}

// UTF-8 of one code point, written out by hand for the expectations.
std::string u8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

const std::string R = u8(0xFFFD);

// pointer -> code point of one index file: '#' and empty lines skipped,
// decimal pointer and hexadecimal code point separated by a TAB.
std::map<std::uint32_t, char32_t> read_index(const char* name) {
  std::ifstream in(std::string(PELQO_DATA_DIR) + "/whatwg/" + name);
  std::map<std::uint32_t, char32_t> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string pointer, cp;
    std::getline(fields, pointer, '\t');
    std::getline(fields, cp, '\t');
    out[static_cast<std::uint32_t>(std::stoul(pointer))] =
        static_cast<char32_t>(std::stoul(cp, nullptr, 16));
  }
  return out;
}

std::vector<std::uint8_t> four_bytes(std::uint32_t pointer) {
  return {static_cast<std::uint8_t>(0x81 + pointer / 12600),
          static_cast<std::uint8_t>(0x30 + pointer % 12600 / 1260),
          static_cast<std::uint8_t>(0x81 + pointer % 1260 / 10),
          static_cast<std::uint8_t>(0x30 + pointer % 10)};
}

}  // namespace

TEST(gbk_every_two_byte_sequence) {
  const auto index = read_index("index-gb18030.txt");
  CHECK(index.size() == 23940);
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x00; trail <= 0xFF; ++trail) {
      const std::vector<std::uint8_t> in{static_cast<std::uint8_t>(lead),
                                         static_cast<std::uint8_t>(trail)};
      std::string want;
      if (lead == 0xFE && trail == 0xFF) {
        want = "";  // the UTF-16BE byte order mark, and nothing after it
      } else if (trail >= 0x30 && trail <= 0x39) {
        want = R;  // the start of a four-byte sequence, cut by the end
      } else if ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFE)) {
        const unsigned pointer = (lead - 0x81) * 190 + (trail - (trail < 0x7F ? 0x40 : 0x41));
        want = u8(index.at(pointer));
      } else if (trail < 0x80) {
        want = R + static_cast<char>(trail);  // the ASCII byte is kept
      } else {
        want = R;
      }
      const std::string got = gbk(in);
      CHECK_MSG(got == want, show(std::string(in.begin(), in.end())) + "-> " + show(got));
    }
  }
}

TEST(gbk_four_byte_ranges_at_their_boundaries) {
  const auto ranges = read_index("index-gb18030-ranges.txt");
  CHECK(ranges.size() == 207);
  std::uint32_t prev_pointer = 0;
  char32_t prev_cp = 0;
  for (const auto& [pointer, cp] : ranges) {
    if (pointer != 7457) CHECK_MSG(gbk(four_bytes(pointer)) == u8(cp), std::to_string(pointer));
    // The pointer before a run's start still belongs to the previous run.
    if (pointer > 0 && pointer - 1 != 7457 && pointer != 189000) {
      CHECK_MSG(gbk(four_bytes(pointer - 1)) == u8(prev_cp + (pointer - 1 - prev_pointer)),
                std::to_string(pointer - 1));
    }
    prev_pointer = pointer;
    prev_cp = cp;
  }
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, u8(0x80)},
      {7456, u8(0x1E3E)},
      {7457, u8(0xE7C7)},  // mapped on its own, not by its run
      {7458, u8(0x1E40)},
      {39419, u8(0xFFFF)},
      {39420, R},  // the gap between the BMP and the supplementary planes
      {100000, R},
      {188999, R},
      {189000, u8(0x10000)},
      {1237575, u8(0x10FFFF)},
      {1237576, R},
      {1587599, R},  // FE 39 FE 39, the largest pointer
  };
  for (const auto& [pointer, want] : cases) {
    CHECK_MSG(gbk(four_bytes(pointer)) == want, std::to_string(pointer));
  }
}

TEST(gbk_malformed_sequences) {
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},
      {"41 00 0A 20 42", std::string("A\0\n B", 5)},  // nothing trimmed
      {"80", u8(0x20AC)},
      {"FF", R},
      {"81", R},
      {"81 30", R},  // a cut sequence is one error, its digit is not kept
      {"81 30 81", R},
      {"C4 E3", u8(0x4F60)},
      {"A3 A0", u8(0x3000)},
      {"81 7F", R + "\x7F"},
      {"81 20 41", R + " A"},
      {"81 80", u8(0x4E90)},  // trails from 0x80 skip the 0x7F slot
      {"81 FF 41", R + "A"},
      // a bad third byte gives back the second: the digit is read again
      {"81 30 20", R + "0 "},
      {"81 30 FF 30", R + "0" + R + "0"},
      {"81 30 7F", R + "0\x7F"},
      // a bad fourth byte gives back the second, third and fourth bytes
      {"81 30 81 20", R + "0" + R + " "},
      {"81 30 81 FF", R + "0" + R},
      {"81 30 C4 E3", R + "0" + u8(0x4F60)},
      {"81 30 81 81 30 81 30", R + "0" + u8(0x4E96) + "0" + R},
      {"81 30 81 30 41", u8(0x80) + "A"},
      {"81 30 81 30 81", u8(0x80) + R},
      {"84 31 A5 30 41", R + "A"},  // an unmapped pointer consumes all four bytes
      {"E3 32 9A 35", u8(0x10FFFF)},
      {"41 81 42", "A" + u8(0x4E05)},
  };
  for (const auto& [in, want] : cases) {
    const std::string got = gbk(hex(in));
    CHECK_MSG(got == want, std::string(in) + " -> " + show(got));
  }
}

TEST(gbk_byte_order_marks) {
  const std::pair<const char*, std::string> cases[] = {
      {"EF BB BF", ""},
      {"EF BB BF 41", "A"},
      {"EF BB BF E4 BD A0", u8(0x4F60)},
      {"EF BB BF C4 E3", R + R},  // UTF-8 now, where C4 E3 is malformed
      {"EF BB BF EF BB BF", u8(0xFEFF)},  // only one mark is dropped
      {"EF BB", u8(0x9518)},  // no mark: a GBK pair
      {"FF FE", ""},
      {"FF FE 41 00", "A"},
      {"FE FF 00 41", "A"},
      {"FF FE 41", R},
      {"FF FE 41 00 42", "A" + R},
      {"FF FE 3D D8 00 DE", u8(0x1F600)},
      {"FE FF D8 3D DE 00", u8(0x1F600)},
      {"FF FE 3D D8", R},
      {"FF FE 3D D8 41 00", R + "A"},
      {"FF FE 3D D8 3D D8 00 DE", R + u8(0x1F600)},
      {"FF FE 00 DC 41 00", R + "A"},
      {"FF FE 3D D8 41", R},  // surrogate and lone byte pending: one error
      {"FF FE 00 00 0A 00", std::string("\0\n", 2)},
      {"FE", R},
  };
  for (const auto& [in, want] : cases) {
    const std::string got = gbk(hex(in));
    CHECK_MSG(got == want, std::string(in) + " -> " + show(got));
  }
}

TEST(utf8_lossy_maximal_subparts) {
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},
      {"41 42", "AB"},
      {"C3 A9", u8(0xE9)},
      {"F0 9F 98 80", u8(0x1F600)},
      {"F4 8F BF BF", u8(0x10FFFF)},
      {"80", R},
      {"C0 80", R + R},
      {"C1 BF", R + R},
      {"E0 80 80", R + R + R},
      {"E0 A0", R},
      {"E0 A0 41", R + "A"},
      {"ED A0 80", R + R + R},
      {"ED 9F BF", u8(0xD7FF)},
      {"F0 80 80 80", R + R + R + R},
      {"F4 90 80 80", R + R + R + R},
      {"F5 80", R + R},
      {"F0 9F 98", R},
      {"F0 9F 98 41", R + "A"},
      {"E2 82 E2 82 AC", R + u8(0x20AC)},
      {"FF FE 41 00", R + R + "A" + std::string("\0", 1)},
  };
  for (const auto& [in, want] : cases) {
    const std::string got = utf8(hex(in));
    CHECK_MSG(got == want, std::string(in) + " -> " + show(got));
  }
}
