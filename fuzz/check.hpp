// What every fuzz target shares: a check that reports and aborts, so that
// libFuzzer keeps the input, and exact-size copies of parts of the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#define FUZZ_CHECK(cond)                                                           \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

// The checks are not what is fuzzed: functions marked so get no coverage
// feedback, which would cost time on every input and steer nothing.
#define FUZZ_ORACLE __attribute__((no_sanitize("coverage")))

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

// Well-formed UTF-8 from its definition: every sequence is decoded to its
// scalar value (a lead byte of k leading ones is followed by k - 1 bytes
// 10xxxxxx), which must be the shortest form of that value, at most
// U+10FFFF and no surrogate.
FUZZ_ORACLE inline bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned lead = s[i];
    std::size_t len = 0;
    while (len < 8 && (lead & (0x80u >> len)) != 0) ++len;
    if (len == 0) {
      ++i;
      continue;
    }
    if (len == 1 || len > 4 || n - i < len) return false;
    std::uint32_t value = lead & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0u) != 0x80u) return false;
      value = (value << 6) | (s[i + k] & 0x3Fu);
    }
    const std::uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace pelqo::fuzz

namespace pelqo::fuzz {

// The fuzzer's edge counters (counters.cpp).
std::uint8_t* counters_begin();
std::uint8_t* counters_end();

// The checks that cost whole parses more (a body's prefixes, a sink that
// stops), on one input in `k_sample_one_in`: picked by its size and three of
// its bytes, so that mutations move the pick and a saved input replays the
// same checks. Every input still gets its one parse and the checks of what
// that parse gives. The edge counters are put back afterwards: were the
// checks' parses counted as the input's coverage, the fuzzer would keep
// mostly the inputs that get them, and most of a run would go to re-parsing.
inline constexpr unsigned k_sample_one_in = 8;
FUZZ_ORACLE inline bool sampled(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return true;
  std::uint32_t h = static_cast<std::uint32_t>(size);
  for (const std::size_t i : {std::size_t{0}, size / 2, size - 1}) h = (h ^ data[i]) * 0x9E3779B1u;
  h ^= h >> 16;
  return h % k_sample_one_in == 0;
}

template <class Checks>
void sampled_checks(const std::uint8_t* data, std::size_t size, Checks&& checks) {
  if (!sampled(data, size)) return;
  std::uint8_t* const first = counters_begin();
  const std::size_t n = first != nullptr ? static_cast<std::size_t>(counters_end() - first) : 0;
  static std::vector<std::uint8_t> saved(n);
  std::copy_n(first, n, saved.data());
  checks();
  std::copy_n(saved.data(), n, first);
}

// The prefixes of a body a target re-parses, a few whatever its size (each
// costs a parse): none, all but the last byte, and one picked by the input's
// own bytes, so that mutations move it. Ascending.
inline std::vector<std::size_t> cut_points(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  std::vector<std::size_t> cuts = {0, size - 1, (data[0] * 257u + data[size - 1]) % size};
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

// Truncating a body never adds records, and the records of a prefix are the
// records of the whole body (`full`, already parsed). When `whole_only` is
// false the last record of a prefix may differ (its trailing fields, missing,
// read as 0).
template <class R, class Records, class Same>
void check_prefixes(const std::uint8_t* data, std::size_t size, const std::vector<R>& full,
                    Records&& records, Same&& same, bool whole_only) {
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

// Room for the records a parser reserves, taken at once: the parsers cap the
// reserve by what the body can hold, and the targets check that they do; the
// cap here keeps a parser that does not within bounds while its check fails.
inline constexpr std::size_t k_reserve_cap = 4096;
template <class R>
void reserve_room(std::vector<R>& out, std::size_t n) {
  out.reserve(std::min(n, k_reserve_cap));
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
    reserve_room(out, n);
  }
  bool operator()(const R& r) {
    out.push_back(r);
    return out.size() < limit;
  }
  // A record the parser made for the sink alone (its texts) is moved in.
  bool operator()(R&& r) {
    out.push_back(std::move(r));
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
