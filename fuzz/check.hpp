// What every fuzz target shares: a check that reports and aborts, so that
// libFuzzer keeps the input, and exact-size copies of parts of the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#define FUZZ_CHECK(cond)                                                           \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

namespace pelqo::fuzz {

// A heap copy of exactly n bytes: a read one past the end hits the redzone.
inline std::vector<std::uint8_t> exact_copy(const std::uint8_t* p, std::size_t n) {
  return std::vector<std::uint8_t>(p, p + n);
}

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Bitwise equality: NaN fields compare equal to themselves.
template <class T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
inline bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace pelqo::fuzz

namespace pelqo::fuzz {

// The prefixes of a body a target re-parses: every one for a short body,
// otherwise the ends and a few picked by the input's own bytes.
inline std::vector<std::size_t> cut_points(const std::uint8_t* data, std::size_t size) {
  std::vector<std::size_t> cuts;
  if (size <= 192) {
    for (std::size_t k = 0; k < size; ++k) cuts.push_back(k);
    return cuts;
  }
  cuts = {0, 1, size / 2, size - 1};
  for (std::size_t i = 0; i < 8; ++i) cuts.push_back((data[i] * 257u + data[size - 1 - i]) % size);
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

// Truncating a body never adds records, and the records of a prefix are the
// records of the whole body. When `whole_only` is false the last record of a
// prefix may differ (its trailing fields, missing, read as 0).
template <class Records, class Same>
void check_prefixes(const std::uint8_t* data, std::size_t size, Records&& records, Same&& same,
                    bool whole_only) {
  const auto full = records(exact_copy(data, size));
  std::size_t last_count = 0;
  for (const std::size_t k : cut_points(data, size)) {
    const auto part = records(exact_copy(data, k));
    FUZZ_CHECK(part.size() <= full.size());
    FUZZ_CHECK(part.size() >= last_count);  // cuts ascend
    last_count = part.size();
    const std::size_t settled = whole_only || part.empty() ? part.size() : part.size() - 1;
    for (std::size_t i = 0; i < settled; ++i) FUZZ_CHECK(same(part[i], full[i]));
  }
}

// A sink that keeps what it is given and refuses after `limit` records; it
// checks that the parser reserves at most once, before the first record.
template <class R>
struct vector_sink {
  std::vector<R> out;
  std::size_t limit = static_cast<std::size_t>(-1);
  std::size_t reserved = 0;
  std::size_t reserve_calls = 0;
  void reserve(std::size_t n) {
    FUZZ_CHECK(out.empty());
    reserved = n;
    ++reserve_calls;
  }
  bool operator()(const R& r) {
    out.push_back(r);
    return out.size() < limit;
  }
};

inline bool same_double(double a, double b) { return same_bits(a, b); }

// A sink that refuses after `limit` records (1 to all, picked by `seed`) ends
// the walk with exactly the first `limit` records.
template <class R, class Records, class Same>
void check_sink_stop(std::uint8_t seed, const std::vector<std::uint8_t>& body,
                     const std::vector<R>& all, Records&& records, Same&& same) {
  if (all.empty()) return;
  const std::size_t limit = 1 + seed % all.size();
  const auto stopped = records(body, limit);
  FUZZ_CHECK(stopped.size() == limit);
  for (std::size_t i = 0; i < limit; ++i) FUZZ_CHECK(same(stopped[i], all[i]));
}

}  // namespace pelqo::fuzz
