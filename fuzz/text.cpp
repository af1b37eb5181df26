// Text decoding against reference decoders written from the WHATWG algorithms
// (a queue of bytes with "prepend", state exactly as the standard names it)
// and tables read straight from the standard's index files.
#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "check.hpp"
#include "protocol/codecs.hpp"
#include "text/decode.hpp"
#include "text/decoders.hpp"

namespace {

using pelqo::fuzz::valid_utf8;

// Output of a reference decoder, written straight into a string sized for
// the most a decoder can give (4 bytes per input byte is more than enough).
class utf8_out {
 public:
  explicit utf8_out(std::size_t input) : s_(4 * input + 4, '\0'), p_(s_.data()) {}
  FUZZ_ORACLE void operator+=(char32_t cp) {
    FUZZ_CHECK(p_ + 4 <= s_.data() + s_.size());
    if (cp < 0x80) {
      *p_++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *p_++ = static_cast<char>(0xC0 | (cp >> 6));
      *p_++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *p_++ = static_cast<char>(0xE0 | (cp >> 12));
      *p_++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p_++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *p_++ = static_cast<char>(0xF0 | (cp >> 18));
      *p_++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *p_++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p_++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  std::string take() {
    s_.resize(static_cast<std::size_t>(p_ - s_.data()));
    return std::move(s_);
  }

 private:
  std::string s_;
  char* p_;
};

// The standard's I/O queue: bytes are read from the front, and a decoder may
// put bytes back in front of what is left.
class byte_queue {
 public:
  byte_queue(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  FUZZ_ORACLE bool empty() const { return held_ == 0 && i_ == n_; }
  FUZZ_ORACLE std::uint8_t read() { return held_ > 0 ? back_[--held_] : p_[i_++]; }
  FUZZ_ORACLE void prepend(std::initializer_list<std::uint8_t> bytes) {
    FUZZ_CHECK(held_ + bytes.size() <= sizeof back_);
    for (auto it = std::rbegin(bytes); it != std::rend(bytes); ++it) back_[held_++] = *it;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_, i_ = 0;
  // Bytes put back, the next one last; a decoder puts back at most three
  // bytes at a time, before it has read them again.
  std::uint8_t back_[8] = {};
  std::size_t held_ = 0;
};

constexpr char32_t k_fffd = 0xFFFD;

FUZZ_ORACLE std::string ref_utf8(const std::uint8_t* p, std::size_t n) {
  utf8_out out(n);
  byte_queue q(p, n);
  char32_t cp = 0;
  int needed = 0, seen = 0;
  unsigned lower = 0x80, upper = 0xBF;
  while (!q.empty()) {
    const std::uint8_t b = q.read();
    if (needed == 0) {
      if (b <= 0x7F) out += b;
      else if (b >= 0xC2 && b <= 0xDF) { needed = 1; cp = b & 0x1F; }
      else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0xF;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x7;
      } else out += k_fffd;
      continue;
    }
    if (b < lower || b > upper) {
      cp = 0; needed = seen = 0; lower = 0x80; upper = 0xBF;
      q.prepend({b});
      out += k_fffd;
      continue;
    }
    lower = 0x80; upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen != needed) continue;
    out += cp;
    cp = 0; needed = seen = 0;
  }
  if (needed != 0) out += k_fffd;
  return out.take();
}

FUZZ_ORACLE std::string ref_utf16(const std::uint8_t* p, std::size_t n, bool be) {
  utf8_out out(n);
  byte_queue q(p, n);
  int lead_byte = -1;
  char32_t lead_surrogate = 0;
  while (!q.empty()) {
    const std::uint8_t b = q.read();
    if (lead_byte < 0) { lead_byte = b; continue; }
    const char32_t unit = be ? static_cast<char32_t>((lead_byte << 8) + b)
                             : static_cast<char32_t>((b << 8) + lead_byte);
    lead_byte = -1;
    if (lead_surrogate != 0) {
      const char32_t ls = lead_surrogate;
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out += 0x10000 + ((ls - 0xD800) << 10) + (unit - 0xDC00);
        continue;
      }
      const auto b1 = static_cast<std::uint8_t>(unit >> 8), b2 = static_cast<std::uint8_t>(unit);
      if (be) q.prepend({b1, b2});
      else q.prepend({b2, b1});
      out += k_fffd;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) { lead_surrogate = unit; continue; }
    if (unit >= 0xDC00 && unit <= 0xDFFF) { out += k_fffd; continue; }
    out += unit;
  }
  if (lead_byte >= 0 || lead_surrogate != 0) out += k_fffd;
  return out.take();
}

struct gb_index {
  std::vector<char32_t> two_byte;                         // by pointer; 0 = none
  std::vector<std::pair<std::uint32_t, char32_t>> ranges;  // ascending pointer

  static std::vector<std::pair<std::uint32_t, char32_t>> load(const std::string& path) {
    std::ifstream in(path);
    FUZZ_CHECK(in.good());
    std::vector<std::pair<std::uint32_t, char32_t>> rows;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::uint32_t pointer;
      std::string cp;
      fields >> pointer >> cp;
      rows.emplace_back(pointer, static_cast<char32_t>(std::stoul(cp, nullptr, 16)));
    }
    return rows;
  }

  gb_index() {
    const std::string dir = PELQO_WHATWG_DIR;
    for (const auto& [pointer, cp] : load(dir + "/index-gb18030.txt")) {
      if (two_byte.size() <= pointer) two_byte.resize(pointer + 1, 0);
      two_byte[pointer] = cp;
    }
    ranges = load(dir + "/index-gb18030-ranges.txt");
    FUZZ_CHECK(!two_byte.empty() && !ranges.empty());
  }

  FUZZ_ORACLE char32_t code_point(std::size_t pointer) const {
    return pointer < two_byte.size() ? two_byte[pointer] : 0;
  }
  // The last range whose pointer is at most `pointer` (the first starts at 0).
  FUZZ_ORACLE char32_t ranges_code_point(std::uint32_t pointer) const {
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    if (pointer == 7457) return 0xE7C7;
    const auto after = std::upper_bound(
        ranges.begin(), ranges.end(), pointer,
        [](std::uint32_t p, const std::pair<std::uint32_t, char32_t>& r) { return p < r.first; });
    if (after == ranges.begin()) return pointer;
    const auto& [offset, base] = *(after - 1);
    return base + (pointer - offset);
  }
};

const gb_index& index() {
  static const gb_index idx;
  return idx;
}

FUZZ_ORACLE std::string ref_gb18030(const std::uint8_t* p, std::size_t n) {
  const gb_index& idx = index();
  utf8_out out(n);
  byte_queue q(p, n);
  std::uint8_t first = 0, second = 0, third = 0;
  while (!q.empty()) {
    const std::uint8_t b = q.read();
    if (third != 0) {
      if (b < 0x30 || b > 0x39) {
        q.prepend({second, third, b});
        first = second = third = 0;
        out += k_fffd;
        continue;
      }
      const std::uint32_t pointer = (first - 0x81u) * (10u * 126u * 10u) +
                                    (second - 0x30u) * (10u * 126u) + (third - 0x81u) * 10u +
                                    (b - 0x30u);
      first = second = third = 0;
      const char32_t cp = idx.ranges_code_point(pointer);
      out += cp != 0 ? cp : k_fffd;
      continue;
    }
    if (second != 0) {
      if (b >= 0x81 && b <= 0xFE) { third = b; continue; }
      q.prepend({second, b});
      first = second = 0;
      out += k_fffd;
      continue;
    }
    if (first != 0) {
      if (b >= 0x30 && b <= 0x39) { second = b; continue; }
      const std::uint8_t lead = first;
      first = 0;
      char32_t cp = 0;
      if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE)) {
        const unsigned offset = b < 0x7F ? 0x40 : 0x41;
        cp = idx.code_point((lead - 0x81u) * 190u + (b - offset));
      }
      if (cp != 0) { out += cp; continue; }
      if (b <= 0x7F) q.prepend({b});
      out += k_fffd;
      continue;
    }
    if (b <= 0x7F) out += b;
    else if (b == 0x80) out += 0x20AC;
    else if (b <= 0xFE) first = b;
    else out += k_fffd;
  }
  if (first != 0 || second != 0 || third != 0) out += k_fffd;
  return out.take();
}

// `gb` is ref_gb18030 of the same bytes: the text when no byte-order mark
// leads it.
FUZZ_ORACLE std::string ref_decode(const std::uint8_t* p, std::size_t n, const std::string& gb) {
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return ref_utf8(p + 3, n - 3);
  if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) return ref_utf16(p + 2, n - 2, true);
  if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) return ref_utf16(p + 2, n - 2, false);
  return gb;
}

// The raw decoders write into a buffer the caller sized at three bytes per
// input byte; give them exactly that, so one byte more is a heap overflow.
template <class Decoder>
FUZZ_ORACLE std::string exact_buffer(const std::uint8_t* p, std::size_t n, Decoder&& decoder) {
  std::vector<char> buf(n * pelqo::text::k_max_expansion);
  const char* end = decoder(p, n, buf.data());
  return std::string(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

}  // namespace

// All of this file is the oracle: the decoders it calls are compiled apart,
// with coverage.
extern "C" FUZZ_ORACLE int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = pelqo::fuzz::exact_copy(data, size);
  const std::string gbk = pelqo::text::decode_server_text(in.data(), in.size());
  const std::string utf8 = pelqo::text::decode_utf8_lossy(in.data(), in.size());
  for (const std::string* s : {&gbk, &utf8}) {
    FUZZ_CHECK(valid_utf8(reinterpret_cast<const unsigned char*>(s->data()), s->size()));
    FUZZ_CHECK(s->size() <= 3 * size);
  }
  // The oracle agrees with the lossy decoder: exactly well-formed input comes
  // back unchanged.
  FUZZ_CHECK(valid_utf8(in.data(), in.size()) == (utf8 == std::string(in.begin(), in.end())));
  // ASCII passes through both unchanged.
  if (std::all_of(in.begin(), in.end(), [](std::uint8_t b) { return b < 0x80; })) {
    FUZZ_CHECK(gbk == std::string(in.begin(), in.end()));
    FUZZ_CHECK(utf8 == gbk);
  }
  using namespace pelqo::text;
  const std::string gb = ref_gb18030(in.data(), in.size());
  FUZZ_CHECK(gbk == ref_decode(in.data(), in.size(), gb));
  FUZZ_CHECK(utf8 == ref_utf8(in.data(), in.size()));
  // The decoders above call these two raw ones; in buffers of exactly the
  // size promised, on a sample of the inputs.
  pelqo::fuzz::sampled_checks(data, size, [&] {
    FUZZ_CHECK(exact_buffer(in.data(), in.size(), gb18030_into) == gb);
    FUZZ_CHECK(exact_buffer(in.data(), in.size(), utf8_into) == utf8);
  });
  // One byte order per input, picked by its first byte.
  const bool be = size > 0 && (data[0] & 1) != 0;
  FUZZ_CHECK(exact_buffer(in.data(), in.size(), [be](const std::uint8_t* p, std::size_t n,
                                                     char* out) {
               return utf16_into(p, n, be, out);
             }) == ref_utf16(in.data(), in.size(), be));
  return 0;
}
