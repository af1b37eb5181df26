// Requests of the download jobs and their answers into table parts.
#include "pool/download_jobs.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace pelqo::pool {

namespace {

constexpr std::size_t k_named = table::k_security_columns.size();

// A calendar date of three numbers as date32, or the null marker.
std::int32_t event_days(std::uint32_t y, std::uint32_t m, std::uint32_t d) noexcept {
  if (m > 12 || d > 31 || !table::is_calendar_day(y, m, d)) return table::k_null_date;
  return static_cast<std::int32_t>(table::days_from_civil(y, m, d));
}

// Rows of the security columns and the record's columns, grown one value at
// a time. With no security (quotes), the symbol comes from the record's
// own market and code.
template <class Record>
struct part_sink {
  table::table_builder& builder;
  const security_id* security;
  std::size_t rows = 0;
  bool failed = false;  // out of memory

  bool operator()(const Record& r) noexcept {
    if constexpr (std::is_same_v<Record, protocol::quote_record>) {
      try {
        builder[0].push_text(table::symbol_of(r.market, r.code));
      } catch (const std::bad_alloc&) {
        failed = true;
        return false;
      }
      table::append_record(builder, 1, r);
    } else {
      builder[0].push_text(security->symbol);
      builder[1].push<std::uint8_t>(security->market);
      builder[2].push_text(security->code);
      if constexpr (std::is_same_v<Record, protocol::xdxr_record>) {
        const std::int32_t days = event_days(r.year, r.month, r.day);
        if (days == table::k_null_date) {
          builder[k_named].push_null();
        } else {
          builder[k_named].push(days);
        }
        table::append_record<Record, 3>(builder, k_named + 1, r);
      } else {
        table::append_record(builder, k_named, r);
      }
    }
    ++rows;
    return true;
  }
};

template <class Record>
constexpr bool all_fixed_width() noexcept {
  for (const auto& f : protocol::record_description<Record>::fields) {
    if (table::is_text_kind(f.kind)) return false;
  }
  return !protocol::has_variants<Record>;
}

// The fast form for records of fixed-width fields (bars, ticks, finance):
// the parser's bound on the records a body holds (reserve) sizes every
// column once, each record is written straight into its row, and the
// security columns are written once at the end.
template <class Record>
struct fixed_part_sink {
  static constexpr std::size_t n = protocol::record_description<Record>::fields.size();
  std::span<const table::column_spec> schema;
  const security_id& security;
  table::table out;
  table::record_slots<Record> slots{};
  std::int64_t nulls[n] = {};
  std::size_t capacity = 0;
  std::size_t rows = 0;
  bool failed = false;

  void reserve(std::size_t k) noexcept {
    if (!out.columns.empty()) return;
    try {
      out.columns.reserve(schema.size());
      for (std::size_t c = 0; c < schema.size(); ++c) {
        const std::size_t text = c == 0   ? k * security.symbol.size()
                                 : c == 2 ? k * security.code.size()
                                          : 0;
        auto col = table::make_column(schema[c].name, schema[c].type,
                                      static_cast<std::int64_t>(k), text);
        if (!col) {
          failed = true;
          return;
        }
        out.columns.push_back(std::move(col).value());
      }
    } catch (const std::bad_alloc&) {
      failed = true;
      return;
    }
    for (std::size_t i = 0; i < n; ++i) slots[i] = out.columns[i + k_named].values.data();
    out.columns[0].set_offset(0, 0);
    out.columns[2].set_offset(0, 0);
    capacity = k;
  }

  bool operator()(const Record& r) noexcept {
    if (rows >= capacity) return false;
    table::put_record(slots, rows, r, nulls);
    ++rows;
    return true;
  }

  result<table::table> finish() noexcept {
    if (out.columns.empty() && !failed) reserve(0);
    if (failed) return table::out_of_memory();
    out.rows = static_cast<std::int64_t>(rows);
    for (auto& c : out.columns) c.length = out.rows;
    table::fill_security(out, 0, 0, rows, 0, 0, security);
    for (std::size_t i = 0; i < n; ++i) {
      if (!table::mark_null_slots(out.columns[i + k_named], nulls[i])) return table::out_of_memory();
    }
    return std::move(out);
  }
};

using protocol::reserve_in;

// What a body held: the records kept, and whether every record it
// announces was there.
struct decoded {
  std::size_t rows = 0;
  bool whole = true;
};

// Hands an inner sink the last `keep` records of those a body announces
// (an answer with more records than asked for keeps the most recent), and
// counts what the body held against its announcement.
template <class Inner>
struct trimming_sink {
  Inner& inner;
  std::size_t keep;
  std::size_t announced = 0;
  std::size_t skip = 0;
  std::size_t seen = 0;

  void announce(std::size_t n) noexcept {
    announced = n;
    skip = n > keep ? n - keep : 0;
  }
  void reserve(std::size_t n) noexcept {
    reserve_in(inner, std::min(n > skip ? n - skip : 0, keep));
  }
  template <class Record>
  bool operator()(const Record& r) noexcept {
    ++seen;
    if (skip > 0) {
      --skip;
      return true;
    }
    return inner(r);
  }
};

// Decodes a body into one part of at most `keep` rows.
template <class Record, class Parse>
result<table::table> decode_part(std::span<const table::column_spec> schema,
                                 const security_id* security, std::size_t keep, decoded& got,
                                 Parse&& parse) noexcept {
  const auto walk = [&](auto& sink) {
    trimming_sink<std::remove_reference_t<decltype(sink)>> trim{sink, keep};
    parse(trim);
    got.whole = trim.seen >= trim.announced;
    got.rows = sink.rows;
  };
  if constexpr (all_fixed_width<Record>()) {
    if (security) {
      fixed_part_sink<Record> sink{schema, *security, {}};
      walk(sink);
      return sink.finish();
    }
  }
  try {
    table::table_builder builder(schema);
    part_sink<Record> sink{builder, security};
    walk(sink);
    if (sink.failed) return table::out_of_memory();
    return std::move(builder).finish();
  } catch (const std::bad_alloc&) {
    return table::out_of_memory();
  }
}

constexpr std::size_t k_keep_all = std::numeric_limits<std::size_t>::max();

// Keeps a whole answer's part; false for an answer cut short.
result<bool> keep(std::vector<table::table>& parts, result<table::table>&& part,
                  const decoded& got) noexcept {
  if (!part) return std::move(part).error();
  if (!got.whole) return false;
  try {
    parts.push_back(std::move(part).value());
  } catch (const std::bad_alloc&) {
    return table::out_of_memory();
  }
  return true;
}

base::bytes_view view(std::span<const std::uint8_t> body) noexcept {
  return base::bytes_view(body.data(), body.size());
}

}  // namespace

namespace {

// A body that answers `request` into a part of part_schema<Request>, of at
// most `keep` rows, every row naming the security; a daily bar's time then
// becomes its day.
template <class Request>
result<table::table> decode_answer(const Request& request, std::span<const std::uint8_t> body,
                                   const security_id& security, std::size_t keep,
                                   decoded& got) noexcept {
  auto part = decode_part<typename Request::record>(
      part_schema<Request>, &security, keep, got,
      [&](auto& sink) { request.parse(view(body), sink); });
  if constexpr (std::is_same_v<Request, protocol::bars_request>) {
    if (part && !protocol::is_intraday_category(request.category) &&
        !table::timestamps_to_dates(part.value().columns[k_named], "date")) {
      return table::out_of_memory();
    }
  }
  return part;
}

}  // namespace

std::span<const table::column_spec> bars_schema(std::uint16_t category) noexcept {
  if (protocol::is_intraday_category(category)) return table::k_intraday_bar_columns;
  return table::k_daily_bar_columns;
}

result<table::table> bars_part(std::span<const std::uint8_t> body, std::uint16_t category,
                               const security_id& security) noexcept {
  decoded got;
  return decode_answer(protocol::bars_request{category, security.market, security.code, 0, 0},
                       body, security, k_keep_all, got);
}

void part_job::take_parts(std::vector<table::table>& into) {
  for (auto& p : parts_) into.push_back(std::move(p));
  parts_.clear();
}

std::span<const std::uint8_t> security_job::hand_out(std::span<const std::uint8_t> packet) noexcept {
  const std::size_t n = std::min(packet.size(), packet_.size());
  std::memcpy(packet_.data(), packet.data(), n);
  return {packet_.data(), n};
}

// ---- paged requests ----------------------------------------------------------

template <class Request>
paged_job<Request>::paged_job(security_id security, const Request& request,
                              const paged_range& range) noexcept
    : security_job(std::move(security)), request_(request), range_(range) {
  range_.page = std::max<std::uint32_t>(range_.page, 1);
}

template <class Request>
Request paged_job<Request>::page() const noexcept {
  Request r = request_;
  r.market = security_.market;
  r.code = security_.code;
  r.start = static_cast<std::uint16_t>(range_.offset + fetched_);
  r.count = static_cast<std::uint16_t>(asked_);
  return r;
}

template <class Request>
std::span<const std::uint8_t> paged_job<Request>::next_packet() noexcept {
  // The wire's offsets are 16 bits: history beyond them is out of reach.
  const std::uint32_t at = range_.offset + fetched_;
  if (ended_ || kept_ >= range_.count || at > 0xFFFF) return {};
  asked_ = std::min(range_.page, 0x10000 - at);
  // Without an end every record of a page is kept: ask for no more than
  // the count still wanted.
  if (!range_.end) asked_ = std::min(asked_, range_.count - kept_);
  return hand_out(page().packet());
}

template <class Request>
void paged_job<Request>::keep_wanted(table::table& part, bool& reached_start) const {
  const std::uint32_t room = range_.count - kept_;
  const auto n = static_cast<std::size_t>(part.rows);
  if (!range_.start && !range_.end && n <= room) return;
  std::vector<std::uint8_t> keep(n, 1);
  if (range_.start || range_.end) {
    // A daily bar counts as its day's midnight, as in a folder read.
    const table::column& time = part.columns[k_named];
    const std::int64_t first = range_.start.value_or(INT64_MIN);
    table::keep_in_range(time, first, range_.end.value_or(INT64_MAX), keep);
    const bool days = time.type == table::column_type::date32;
    for (std::size_t r = 0; range_.start && r < n; ++r) {
      const auto row = static_cast<std::int64_t>(r);
      const std::int64_t t = days ? std::int64_t{time.values_as<std::int32_t>()[r]} * 86400
                                  : time.values_as<std::int64_t>()[r];
      if (time.is_valid(row) && t <= first) reached_start = true;
    }
  }
  // The latest `room` of them: the page is oldest first.
  std::size_t kept = 0;
  for (const std::uint8_t k : keep) kept += k;
  for (std::size_t r = 0; kept > room; ++r) {
    if (keep[r]) keep[r] = 0, --kept;
  }
  table::keep_rows(part, keep);
}

template <class Request>
result<bool> paged_job<Request>::accept(std::span<const std::uint8_t> body) noexcept {
  decoded got;
  auto part = decode_answer(page(), body, security_, asked_, got);
  if (!part) return std::move(part).error();
  if (!got.whole) return false;
  try {
    bool reached_start = false;
    keep_wanted(part.value(), reached_start);
    kept_ += static_cast<std::uint32_t>(part.value().rows);
    // Pages arrive most recent first; the oldest goes in front.
    parts_.insert(parts_.begin(), std::move(part).value());
    fetched_ += static_cast<std::uint32_t>(got.rows);
    if (got.rows < asked_ || reached_start) ended_ = true;  // nothing older is wanted
  } catch (const std::bad_alloc&) {
    return table::out_of_memory();
  }
  return true;
}

template class paged_job<protocol::bars_request>;
template class paged_job<protocol::transactions_request>;

// ---- one request per security ---------------------------------------------

template <class Request>
std::span<const std::uint8_t> single_job<Request>::next_packet() noexcept {
  if (asked_) return {};
  asked_ = true;
  return hand_out(request().packet());
}

template <class Request>
result<bool> single_job<Request>::accept(std::span<const std::uint8_t> body) noexcept {
  decoded got;
  auto part = decode_answer(request(), body, security_, k_keep_all, got);
  return keep(parts_, std::move(part), got);
}

template class single_job<protocol::xdxr_request>;
template class single_job<protocol::finance_request>;

// ---- quotes ----------------------------------------------------------------

quotes_job::quotes_job(std::vector<security_id> batch, std::size_t first, bool split)
    : batch_(std::move(batch)), first_(first), split_(split) {
  std::vector<protocol::market_code> entries;
  entries.reserve(batch_.size());
  for (const auto& s : batch_) entries.emplace_back(s.market, s.code);
  packet_ = protocol::quotes_request{std::move(entries)}.packet();
}

std::span<const std::uint8_t> quotes_job::next_packet() noexcept {
  if (asked_) return {};
  asked_ = true;
  return packet_;
}

result<bool> quotes_job::accept(std::span<const std::uint8_t> body) noexcept {
  decoded got;
  auto part = decode_part<protocol::quote_record>(
      k_quotes_schema, nullptr, k_keep_all, got,
      [&](auto& sink) { protocol::quotes_request{}.parse(view(body), sink); });
  return keep(parts_, std::move(part), got);
}

}  // namespace pelqo::pool
