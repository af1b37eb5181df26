// Adjusted prices: bars of many securities made comparable across cash
// dividends, bonus shares, rights issues and splits, from the securities'
// ex-rights events.
//
// An event of category 1 carries c = fenhong/10 cash, s = songzhuangu/10
// bonus shares and r = peigu/10 rights shares per share at q = peigujia; one
// of category 11 a split of k = suogu new shares per old one. Several events
// of a security on one date are summed (c, s, r and q*r; splits multiply).
// With m = (1 + s + r) * k the share multiplier, an event applies at the
// first bar on or after its ex-date; P = the close of the bar before that,
// its reference price X = (P - c + q*r) / m and its ratio f = X / P. Events
// with no bar before them or none on or after them change nothing; every
// other category changes nothing either.
//
// Each security's bars split at its applied events into segments; the anchor
// segment keeps its prices, an earlier one moves by the events between it and
// the anchor, a later one by the inverse of those. ratio method: price * f per
// event (price / f after the anchor); price method: the affine
// (price - c + q*r) / m per event (price * m + c - q*r after the anchor).
// Volume moves by m per event (divided after the anchor) in both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "table/table.hpp"

namespace pelqo::table {

enum class adjust_method : std::uint8_t { ratio, price };

struct adjust_options {
  bool forward = true;  // qfq: the anchor keeps its prices; hfq: the first bar does
  adjust_method method = adjust_method::ratio;
  // forward only: the day (since 1970-01-01) whose prices stay; events
  // applied on or before it are behind the anchor. None: the last bar.
  std::optional<std::int32_t> anchor_day;
};

// Runs work(i) once for every i in [0, n), on whatever threads the caller
// has; returns when all have returned.
using parallel_for = std::function<void(std::size_t n, const std::function<void(std::size_t)>& work)>;

// Bars on their way to adjustment: checked, split into securities, the new
// columns allocated. Then each security is written once, on any thread, and
// the table taken. Value errors name the column, the security (symbol) and
// the date: a missing column, bars not grouped by security in time order, an
// event whose ratio is not a positive number.
class bar_adjustment {
 public:
  // `each` runs the scan of the rows in slices. `events` must outlive the
  // plan (its securities' codes are looked up in place).
  static result<bar_adjustment> prepare(std::shared_ptr<const table> bars, const table& events,
                                        const adjust_options& options,
                                        const parallel_for& each) noexcept;
  bar_adjustment(bar_adjustment&&) noexcept;
  bar_adjustment& operator=(bar_adjustment&&) noexcept;
  ~bar_adjustment();

  std::size_t securities() const noexcept;
  std::int64_t rows() const noexcept;
  // Works out security i's segments and writes its adjusted rows; each i
  // once, any thread. Returns what stops it (an event that cannot apply).
  std::optional<engine_error> write(std::size_t i) const noexcept;
  // The same rows and columns in the same order: open, high, low, close and
  // volume new, every other column sharing the buffers of the bars.
  table finish() && noexcept;

 private:
  struct state;
  explicit bar_adjustment(std::unique_ptr<state> s) noexcept;
  std::unique_ptr<state> s_;
};

// One row per applied event: symbol, market, code, ex_date, date (the day of
// the bar it applies at), prev_close (P, or the reference price of an event
// applied at the same bar before it), ref_price (X), ratio (f) and factor,
// the product of P / X over the security's events up to this one: a
// backward-adjusted price from that date on is the raw price times factor.
result<table> adjustment_factors(const table& events, const table& bars) noexcept;

}  // namespace pelqo::table
