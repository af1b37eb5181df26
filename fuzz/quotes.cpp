// The quotes body parser: at most the announced count and the capacity the
// reserve is sized from; the code view lies inside the body; a prefix gives
// the same records but for its last one (trailing varints cut away read as 0).
#include <string>

#include "check.hpp"
#include "protocol/quotes.hpp"

using namespace pelqo::protocol;
using pelqo::fuzz::exact_copy;
using pelqo::fuzz::same_double;

namespace {

// The record with its code copied out of the body it points into.
struct owned_quote {
  quote_record r;
  std::string code;
};

struct sink {
  const std::vector<std::uint8_t>* body;
  std::vector<owned_quote> out;
  std::size_t limit = static_cast<std::size_t>(-1);
  std::size_t reserved = 0;
  void reserve(std::size_t n) {
    reserved = n;
    pelqo::fuzz::reserve_room(out, n);
  }
  bool operator()(const quote_record& r) {
    if (!r.code.empty()) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(r.code.data());
      FUZZ_CHECK(p >= body->data() && p + r.code.size() <= body->data() + body->size());
      FUZZ_CHECK(r.code.size() <= 6);
      FUZZ_CHECK(pelqo::fuzz::valid_utf8(p, r.code.size()));
    }
    out.push_back({r, std::string(r.code)});
    return out.size() < limit;
  }
};

bool same(const owned_quote& x, const owned_quote& y) {
  const quote_record &a = x.r, &b = y.r;
  bool eq = x.code == y.code && a.market == b.market && same_double(a.price, b.price) &&
            same_double(a.last_close, b.last_close) && same_double(a.open, b.open) &&
            same_double(a.high, b.high) && same_double(a.low, b.low) &&
            a.servertime == b.servertime && a.vol == b.vol && a.cur_vol == b.cur_vol &&
            same_double(a.amount, b.amount) && a.s_vol == b.s_vol && a.b_vol == b.b_vol;
  for (int i = 0; i < 5; ++i) {
    eq = eq && same_double(a.levels[i].bid, b.levels[i].bid) &&
         same_double(a.levels[i].ask, b.levels[i].ask) &&
         a.levels[i].bid_vol == b.levels[i].bid_vol && a.levels[i].ask_vol == b.levels[i].ask_vol;
  }
  return eq;
}

std::vector<owned_quote> records(const std::vector<std::uint8_t>& body, std::size_t limit = -1) {
  sink s{&body, {}, limit};
  const walk_end end = quotes_request{}.parse(body, s);
  FUZZ_CHECK((end == walk_end::stopped) == (s.out.size() == limit));
  FUZZ_CHECK(s.out.size() <= s.reserved);
  FUZZ_CHECK(s.reserved <= (body.size() >= 4 ? (body.size() - 4) / k_min_quote_record_size : 0));
  return std::move(s.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = exact_copy(data, size);
  const auto all = records(body);
  pelqo::fuzz::sampled_checks(data, size, [&] {
    pelqo::fuzz::check_prefixes(data, size, all, [](const auto& b) { return records(b); }, same, false);
    if (size > 0) {
      pelqo::fuzz::check_sink_stop(data[0], body, all,
                                   [](const auto& b, std::size_t limit) { return records(b, limit); }, same);
    }
  });
  return 0;
}
