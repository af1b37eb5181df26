#include "table/adjust.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "table/calendar.hpp"
#include "table/security_columns.hpp"
#include "table/view.hpp"

namespace pelqo::table {

namespace {

engine_error refused(std::string text) {
  return engine_error::fixed(base::error_class::value_error, "adjust: " + std::move(text));
}

std::string number_text(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string iso_date(std::int64_t days) {
  const civil_day d = civil_from_days(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(d.year), d.month, d.day);
  return buf;
}

// A value the server sent as a float32 (9.800000190734863) as the decimal it
// stands for (9.8): the shortest text that reads back as the same float32.
double float32_decimal(double v) noexcept {
  const auto f = static_cast<float>(v);
  if (!std::isfinite(v) || static_cast<double>(f) != v) return v;
  char buf[32];
  auto w = std::to_chars(buf, buf + sizeof buf, f);
  double out = v;
  std::from_chars(buf, w.ptr, out);
  return out;
}

// Any number column read as a double; a null reads as 0.
double number_at(const column& c, std::int64_t r) noexcept {
  if (!c.is_valid(r)) return 0.0;
  switch (c.type) {
    case column_type::u8: return c.values_as<std::uint8_t>()[r];
    case column_type::u16: return c.values_as<std::uint16_t>()[r];
    case column_type::u32: return c.values_as<std::uint32_t>()[r];
    case column_type::i32: return c.values_as<std::int32_t>()[r];
    case column_type::i64: return static_cast<double>(c.values_as<std::int64_t>()[r]);
    case column_type::f64: return c.values_as<double>()[r];
    default: return 0.0;
  }
}

constexpr bool is_integer(column_type t) noexcept {
  return t == column_type::u8 || t == column_type::u16 || t == column_type::u32 ||
         t == column_type::i32 || t == column_type::i64;
}
constexpr bool is_number(column_type t) noexcept { return is_integer(t) || t == column_type::f64; }

struct security_key {
  std::uint8_t market;
  std::string_view code;
  bool operator==(const security_key&) const = default;
};
struct key_hash {
  std::size_t operator()(const security_key& k) const noexcept {
    return std::hash<std::string_view>{}(k.code) * 31u + k.market;
  }
};

// Finds a column by name and checks its type; `what` names the table.
result<const column*> need(const table& t, const char* what, std::string_view name,
                           bool (*fits)(column_type), const char* wanted) {
  const std::ptrdiff_t i = t.find(name);
  if (i < 0) return refused(std::string(what) + " have no column '" + std::string(name) + "'");
  const column& c = t.columns[static_cast<std::size_t>(i)];
  if (!fits(c.type)) {
    return refused(std::string(what) + ": column '" + std::string(name) + "' is " +
                   info(c.type).label + ", not " + wanted);
  }
  return &c;
}

bool is_f64(column_type t) { return t == column_type::f64; }
bool is_u8(column_type t) { return t == column_type::u8; }
bool is_integer_type(column_type t) { return is_integer(t); }
bool is_number_type(column_type t) { return is_number(t); }

constexpr const char* k_price_names[4] = {"open", "high", "low", "close"};

struct bar_view {
  std::int64_t rows = 0;
  const std::uint8_t* market = nullptr;
  const column* code = nullptr;
  const column* symbol = nullptr;  // may be absent
  const column* time = nullptr;
  bool seconds = false;            // timestamp[s]; else date32 days
  const column* price[4] = {};
  const column* volume = nullptr;

  std::int64_t time_at(std::int64_t r) const noexcept {
    return seconds ? time->values_as<std::int64_t>()[r] : time->values_as<std::int32_t>()[r];
  }
  std::int64_t day_at(std::int64_t r) const noexcept {
    const std::int64_t t = time_at(r);
    return seconds ? day_of_seconds(t) : t;
  }
  // The first time of day `day`, in the column's unit.
  std::int64_t day_start(std::int64_t day) const noexcept { return seconds ? day * 86400 : day; }
  security_key key_at(std::int64_t r) const noexcept {
    return {market[r], code->text_at(r)};
  }
  std::string symbol_at(std::int64_t r) const {
    if (symbol && symbol->is_valid(r)) return std::string(symbol->text_at(r));
    return symbol_of(market[r], code->text_at(r));
  }
};

result<bar_view> view_bars(const table& t) {
  bar_view v;
  v.rows = t.rows;
  auto market = need(t, "bars", "market", is_u8, "uint8");
  if (!market) return std::move(market).error();
  v.market = market.value()->values_as<std::uint8_t>();
  auto code = need(t, "bars", "code", is_text, "string");
  if (!code) return std::move(code).error();
  v.code = code.value();
  if (const auto s = t.find("symbol"); s >= 0 && is_text(t.columns[static_cast<std::size_t>(s)].type)) {
    v.symbol = &t.columns[static_cast<std::size_t>(s)];
  }
  // Intraday bars carry `datetime`, daily ones `date`.
  if (const auto i = t.find("datetime"); i >= 0) {
    v.time = &t.columns[static_cast<std::size_t>(i)];
    if (v.time->type != column_type::timestamp_s) {
      return refused(std::string("bars: column 'datetime' is ") + info(v.time->type).label +
                     ", not timestamp[s]");
    }
    v.seconds = true;
  } else if (t.find("date") >= 0) {
    auto d = need(t, "bars", "date", [](column_type c) { return c == column_type::date32; },
                  "date32[day]");
    if (!d) return std::move(d).error();
    v.time = d.value();
  } else {
    return refused("bars have no column 'date' or 'datetime'");
  }
  for (int k = 0; k < 4; ++k) {
    auto p = need(t, "bars", k_price_names[k], is_f64, "double");
    if (!p) return std::move(p).error();
    v.price[k] = p.value();
  }
  auto vol = need(t, "bars", "volume", is_f64, "double");
  if (!vol) return std::move(vol).error();
  v.volume = vol.value();
  return v;
}

struct bar_run {
  std::int64_t begin, end;
};

// Whether rows r - 1 and r belong to one security. Codes are a few bytes:
// a loop beats a call of memcmp.
template <class Offset>
bool same_security(const bar_view& v, const Offset* off, const std::uint8_t* text,
                   std::int64_t r) noexcept {
  const Offset len = off[r + 1] - off[r];
  if (v.market[r] != v.market[r - 1] || len != off[r] - off[r - 1]) return false;
  const std::uint8_t* a = text + off[r];
  const std::uint8_t* b = text + off[r - 1];
  for (Offset k = 0; k < len; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// Scans rows [lo, hi): appends the first row of each security to `starts`;
// returns the first row without a date or out of time order, or -1.
template <class Time, class Offset>
std::int64_t scan_rows(const bar_view& v, const Time* time, const Offset* off, std::int64_t lo,
                       std::int64_t hi, std::vector<std::int64_t>& starts) {
  const std::uint8_t* text = v.code->text.data();
  const bool nulls = v.time->null_count > 0;
  constexpr std::int64_t k_block = 4096;
  for (std::int64_t r = lo; r < hi;) {
    // A block of rows that repeat the row before them: codes of one length
    // whose text repeats with that period, of one market.
    std::int64_t end = r;
    if (r > 0 && !nulls) {
      const Offset len = off[r] - off[r - 1];
      const std::uint8_t market = v.market[r - 1];
      const std::int64_t most = std::min(hi, r + k_block);
      while (end < most && off[end + 1] - off[end] == len && v.market[end] == market) ++end;
      if (end > r && std::memcmp(text + off[r], text + off[r - 1],
                                 static_cast<std::size_t>((end - r) * len)) == 0) {
        for (std::int64_t k = r; k < end; ++k) {
          if (time[k] < time[k - 1]) return k;
        }
        r = end;
        continue;
      }
    }
    // Otherwise row by row, through the block tried.
    for (const std::int64_t stop = std::max(end, r + 1); r < stop; ++r) {
      if (nulls && !v.time->is_valid(r)) return r;
      if (r == 0 || !same_security(v, off, text, r)) {
        starts.push_back(r);
      } else if (time[r] < time[r - 1]) {
        return r;
      }
    }
  }
  return -1;
}

// The bars' securities as runs of rows, checked to be grouped by security
// and in time order within each; the rows are scanned in slices.
result<std::vector<bar_run>> find_runs(const bar_view& v, const parallel_for& each) {
  constexpr std::int64_t k_slice = 1 << 18;
  const std::int64_t n = v.rows;
  const auto slices = static_cast<std::size_t>((n + k_slice - 1) / k_slice);
  std::vector<std::vector<std::int64_t>> starts(slices);
  std::vector<std::int64_t> stop(slices, -1);  // first row without a date or out of order
  std::vector<char> failed(slices, 0);
  each(slices, [&](std::size_t c) {
    const std::int64_t lo = static_cast<std::int64_t>(c) * k_slice;
    const std::int64_t hi = std::min(n, lo + k_slice);
    try {
      stop[c] = with_offsets(*v.code, [&](const auto* off) {
        return v.seconds ? scan_rows(v, v.time->values_as<std::int64_t>(), off, lo, hi, starts[c])
                         : scan_rows(v, v.time->values_as<std::int32_t>(), off, lo, hi, starts[c]);
      });
    } catch (...) {
      failed[c] = 1;
    }
  });
  for (std::size_t c = 0; c < slices; ++c) {
    if (failed[c]) return out_of_memory();
    const std::int64_t r = stop[c];
    if (r < 0) continue;
    if (!v.time->is_valid(r)) {
      return refused("bars: " + v.symbol_at(r) + " has a bar without a date at row " +
                     std::to_string(r));
    }
    return refused("the bars are not grouped by security in time order: " + v.symbol_at(r) +
                   " has " + iso_date(v.day_at(r)) + " after " + iso_date(v.day_at(r - 1)) +
                   " at row " + std::to_string(r));
  }
  std::vector<bar_run> runs;
  for (const auto& s : starts) {
    for (std::int64_t r : s) {
      if (!runs.empty()) runs.back().end = r;
      runs.push_back({r, n});
    }
  }
  std::unordered_map<security_key, std::int64_t, key_hash> seen;
  seen.reserve(runs.size());
  for (const bar_run& run : runs) {
    if (!seen.emplace(v.key_at(run.begin), run.begin).second) {
      return refused("the bars are not grouped by security in time order: " +
                     v.symbol_at(run.begin) + " appears again at row " + std::to_string(run.begin));
    }
  }
  return runs;
}

// One security's events of one ex-date, summed.
struct day_event {
  std::int32_t day;
  double cash = 0, bonus = 0, rights = 0, rights_cost = 0, split = 1;
};

using event_map = std::unordered_map<security_key, std::vector<day_event>, key_hash>;

// The events of categories 1 and 11 by security, each security's in date
// order, those of one date summed.
result<event_map> collect_events(const table& t) {
  auto market = need(t, "events", "market", is_integer_type, "an integer");
  if (!market) return std::move(market).error();
  auto code = need(t, "events", "code", is_text, "string");
  if (!code) return std::move(code).error();
  auto category = need(t, "events", "category", is_integer_type, "an integer");
  if (!category) return std::move(category).error();
  const column* fields[5];
  constexpr const char* k_fields[5] = {"fenhong", "songzhuangu", "peigu", "peigujia", "suogu"};
  for (int k = 0; k < 5; ++k) {
    auto f = need(t, "events", k_fields[k], is_number_type, "a number");
    if (!f) return std::move(f).error();
    fields[k] = f.value();
  }
  const column* date = nullptr;
  const column* ymd[3] = {};
  if (const auto i = t.find("date"); i >= 0) {
    date = &t.columns[static_cast<std::size_t>(i)];
    if (date->type != column_type::date32) {
      return refused(std::string("events: column 'date' is ") + info(date->type).label +
                     ", not date32[day]");
    }
  } else {
    constexpr const char* k_parts[3] = {"year", "month", "day"};
    for (int k = 0; k < 3; ++k) {
      auto p = need(t, "events", k_parts[k], is_integer_type, "an integer");
      if (!p) return refused("events have no column 'date' (or 'year', 'month' and 'day')");
      ymd[k] = p.value();
    }
  }
  event_map out;
  for (std::int64_t r = 0; r < t.rows; ++r) {
    const double cat = number_at(*category.value(), r);
    if (cat != 1 && cat != 11) continue;
    const double m = number_at(*market.value(), r);
    if (m < 0 || m > 255) continue;  // no security of any bars
    std::int64_t day;
    if (date) {
      day = date->values_as<std::int32_t>()[r];
      if (!date->is_valid(r)) day = k_null_date;
    } else {
      const double y = number_at(*ymd[0], r), mo = number_at(*ymd[1], r), d = number_at(*ymd[2], r);
      day = is_calendar_day(static_cast<std::int64_t>(y), static_cast<unsigned>(mo),
                            static_cast<unsigned>(d))
                ? days_from_civil(static_cast<std::int64_t>(y), static_cast<unsigned>(mo),
                                  static_cast<unsigned>(d))
                : k_null_date;
    }
    const security_key key{static_cast<std::uint8_t>(m), code.value()->text_at(r)};
    if (day == k_null_date) {
      return refused("events: the event of " + symbol_of(key.market, key.code) + " at row " +
                     std::to_string(r) + " has no calendar date");
    }
    double v[5];
    for (int k = 0; k < 5; ++k) v[k] = float32_decimal(number_at(*fields[k], r));
    day_event e{static_cast<std::int32_t>(day)};
    if (cat == 1) {
      e.cash = v[0] / 10;
      e.bonus = v[1] / 10;
      e.rights = v[2] / 10;
      e.rights_cost = v[3] * e.rights;
    } else {
      if (!fields[4]->is_valid(r)) continue;
      e.split = v[4];
    }
    auto& list = out[key];
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const day_event& x) { return x.day == e.day; });
    if (same == list.end()) {
      list.push_back(e);
    } else {
      same->cash += e.cash;
      same->bonus += e.bonus;
      same->rights += e.rights;
      same->rights_cost += e.rights_cost;
      same->split *= e.split;
    }
  }
  for (auto& [key, list] : out) {
    std::sort(list.begin(), list.end(),
              [](const day_event& a, const day_event& b) { return a.day < b.day; });
  }
  return out;
}

// An event as it applies to one security's bars.
struct applied_event {
  std::int64_t row;  // the bar it applies at
  std::int32_t ex_day;
  double prev_close, ref_price, ratio;
  double shares;    // m
  double cash_net;  // c - q*r
};

// The applied events of one run, or the error of the first that cannot apply.
result<std::vector<applied_event>> applied_events(const bar_view& v, const bar_run& run,
                                                  const std::vector<day_event>& events) {
  std::vector<applied_event> out;
  const column& close = *v.price[3];
  for (const day_event& e : events) {
    const std::int64_t threshold = v.day_start(e.day);
    std::int64_t lo = run.begin, hi = run.end;
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (v.time_at(mid) < threshold) lo = mid + 1; else hi = mid;
    }
    if (lo == run.begin || lo == run.end) continue;
    const bool after_other = !out.empty() && out.back().row == lo;
    double prev = after_other ? out.back().ref_price
                              : close.is_valid(lo - 1) ? close.values_as<double>()[lo - 1] : NAN;
    const double shares = (1 + e.bonus + e.rights) * e.split;
    const double cash_net = e.cash - e.rights_cost;
    const double ref = (prev - cash_net) / shares;
    const double ratio = ref / prev;
    if (!(ratio > 0) || !std::isfinite(ratio)) {
      return refused(v.symbol_at(run.begin) + " " + iso_date(e.day) +
                     ": the ex-rights event gives the price ratio " + number_text(ratio) +
                     " (close before it " + number_text(prev) + ", cash per share " +
                     number_text(e.cash) + ", shares per share " + number_text(shares) +
                     "): cash at or above the close, or no close");
    }
    out.push_back({lo, e.day, prev, ref, ratio, shares, cash_net});
  }
  return out;
}

struct segment {
  std::int64_t end;  // rows [the previous segment's end, end)
  double a, b;       // prices p -> a * p + b
  double vol;        // volume v -> v * vol
};

// The segments of one run: segment j holds the bars after j applied
// events; the anchor segment keeps its values.
std::vector<segment> segments_of(const bar_run& run, const std::vector<applied_event>& ev,
                                 std::size_t anchor, adjust_method method) {
  const std::size_t n = ev.size();
  std::vector<segment> out(n + 1, segment{0, 1, 0, 1});
  for (std::size_t j = 0; j <= n; ++j) out[j].end = j == n ? run.end : ev[j].row;
  for (std::size_t j = anchor; j-- > 0;) {
    const auto& next = out[j + 1];
    const applied_event& e = ev[j];
    auto& s = out[j];
    s.vol = next.vol * e.shares;
    if (method == adjust_method::ratio) {
      s.a = next.a * e.ratio;
    } else {
      s.a = next.a / e.shares;
      s.b = next.b - next.a * e.cash_net / e.shares;
    }
  }
  for (std::size_t j = anchor + 1; j <= n; ++j) {
    const auto& prev = out[j - 1];
    const applied_event& e = ev[j - 1];
    auto& s = out[j];
    s.vol = prev.vol / e.shares;
    if (method == adjust_method::ratio) {
      s.a = prev.a * (e.prev_close / e.ref_price);
    } else {
      s.a = prev.a * e.shares;
      s.b = prev.a * e.cash_net + prev.b;
    }
  }
  return out;
}

// How many of the run's applied events are behind the anchor.
std::size_t anchor_segment(const bar_view& v, const std::vector<applied_event>& ev,
                           const adjust_options& o) {
  if (!o.forward) return 0;
  if (!o.anchor_day) return ev.size();
  const std::int64_t next_day = v.day_start(std::int64_t{*o.anchor_day} + 1);
  std::size_t k = 0;
  while (k < ev.size() && v.time_at(ev[k].row) < next_day) ++k;
  return k;
}

}  // namespace

struct bar_adjustment::state {
  std::shared_ptr<const table> bars;
  bar_view view;
  std::vector<bar_run> runs;
  event_map events;
  adjust_options options;
  table out;
  const double* in[5] = {};
  double* dest[5] = {};
};

bar_adjustment::bar_adjustment(std::unique_ptr<state> s) noexcept : s_(std::move(s)) {}
bar_adjustment::bar_adjustment(bar_adjustment&&) noexcept = default;
bar_adjustment& bar_adjustment::operator=(bar_adjustment&&) noexcept = default;
bar_adjustment::~bar_adjustment() = default;
std::size_t bar_adjustment::securities() const noexcept { return s_->runs.size(); }
std::int64_t bar_adjustment::rows() const noexcept { return s_->out.rows; }

result<bar_adjustment> bar_adjustment::prepare(std::shared_ptr<const table> bars,
                                               const table& events,
                                               const adjust_options& options,
                                               const parallel_for& each) noexcept {
  try {
    auto s = std::make_unique<state>();
    auto view = view_bars(*bars);
    if (!view) return std::move(view).error();
    s->view = view.value();
    auto runs = find_runs(s->view, each);
    if (!runs) return std::move(runs).error();
    s->runs = std::move(runs).value();
    auto found = collect_events(events);
    if (!found) return std::move(found).error();
    s->events = std::move(found).value();
    s->options = options;

    // Every column shared, then the five adjusted ones given values of
    // their own (their validity stays shared).
    std::vector<std::size_t> all(bars->columns.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    auto shared = share_rows(bars, all, 0, bars->rows);
    if (!shared) return std::move(shared).error();
    s->out = std::move(shared).value();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const column& c = bars->columns[i];
      int k = &c == s->view.volume ? 4 : -1;
      for (int p = 0; p < 4; ++p) {
        if (&c == s->view.price[p]) k = p;
      }
      if (k < 0) continue;
      buffer& values = s->out.columns[i].values;
      if (!values.allocate(values_bytes(c))) return out_of_memory();
      s->in[k] = c.values_as<double>();
      s->dest[k] = values.as<double>();
    }
    s->bars = std::move(bars);
    return bar_adjustment(std::move(s));
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

std::optional<engine_error> bar_adjustment::write(std::size_t i) const noexcept {
  try {
    const state& s = *s_;
    const bar_run& run = s.runs[i];
    static const std::vector<day_event> k_none;
    const auto it = s.events.find(s.view.key_at(run.begin));
    auto ev = applied_events(s.view, run, it == s.events.end() ? k_none : it->second);
    if (!ev) return std::move(ev).error();
    const auto segments = segments_of(run, ev.value(), anchor_segment(s.view, ev.value(), s.options),
                                      s.options.method);
    std::int64_t lo = run.begin;
    for (const segment& g : segments) {
      const std::int64_t hi = g.end;
      if (g.b == 0) {
        for (int k = 0; k < 4; ++k) {
          const double* in = s.in[k];
          double* out = s.dest[k];
          for (std::int64_t r = lo; r < hi; ++r) out[r] = in[r] * g.a;
        }
      } else {
        for (int k = 0; k < 4; ++k) {
          const double* in = s.in[k];
          double* out = s.dest[k];
          for (std::int64_t r = lo; r < hi; ++r) out[r] = std::fma(in[r], g.a, g.b);
        }
      }
      const double* in = s.in[4];
      double* out = s.dest[4];
      for (std::int64_t r = lo; r < hi; ++r) out[r] = in[r] * g.vol;
      lo = hi;
    }
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

table bar_adjustment::finish() && noexcept {
  // A null slot holds 0, as it did before.
  for (column& c : s_->out.columns) {
    if (c.null_count == 0) continue;
    for (double* d : s_->dest) {
      if (d != c.values_as<double>()) continue;
      for (std::int64_t row = 0; row < c.length; ++row) {
        if (!c.is_valid(row)) d[row] = 0;
      }
    }
  }
  return std::move(s_->out);
}

result<table> adjustment_factors(const table& events, const table& bars) noexcept {
  try {
    auto view = view_bars(bars);
    if (!view) return std::move(view).error();
    const bar_view& v = view.value();
    auto runs = find_runs(v, [](std::size_t n, const std::function<void(std::size_t)>& work) {
      for (std::size_t i = 0; i < n; ++i) work(i);
    });
    if (!runs) return std::move(runs).error();
    auto found = collect_events(events);
    if (!found) return std::move(found).error();
    static constexpr column_spec k_schema[] = {
        {"symbol", column_type::utf8},    {"market", column_type::u8},
        {"code", column_type::utf8},      {"ex_date", column_type::date32},
        {"date", column_type::date32},    {"prev_close", column_type::f64},
        {"ref_price", column_type::f64},  {"ratio", column_type::f64},
        {"factor", column_type::f64}};
    table_builder b{k_schema};
    for (const bar_run& run : runs.value()) {
      const auto it = found.value().find(v.key_at(run.begin));
      if (it == found.value().end()) continue;
      auto ev = applied_events(v, run, it->second);
      if (!ev) return std::move(ev).error();
      const std::string symbol = v.symbol_at(run.begin);
      double factor = 1;
      for (const applied_event& e : ev.value()) {
        factor *= e.prev_close / e.ref_price;
        b[0].push_text(symbol);
        b[1].push(v.market[run.begin]);
        b[2].push_text(v.code->text_at(run.begin));
        b[3].push(e.ex_day);
        b[4].push(static_cast<std::int32_t>(v.day_at(e.row)));
        b[5].push(e.prev_close);
        b[6].push(e.ref_price);
        b[7].push(e.ratio);
        b[8].push(factor);
      }
    }
    return std::move(b).finish();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace pelqo::table
