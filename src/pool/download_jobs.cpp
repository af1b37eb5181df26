// Requests of the download jobs and their answers into table parts.
#include "pool/download_jobs.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace pelqo::pool {

namespace {

// Rows of `market`, `code` and the record's columns; with no security, the
// record's own columns only (quotes carry their market and code).
template <class Record>
struct part_sink {
  table::table_builder& builder;
  const security_id* security;
  std::size_t rows = 0;

  bool operator()(const Record& r) noexcept {
    std::size_t first = 0;
    if (security) {
      builder[0].push<std::uint8_t>(security->market);
      builder[1].push_text(security->code);
      first = 2;
    }
    table::append_record(builder, first, r);
    ++rows;
    return true;
  }
};

template <class Record>
constexpr bool all_fixed_width() noexcept {
  for (const auto& f : proto::record_description<Record>::fields) {
    if (f.kind == proto::value_kind::text || f.kind == proto::value_kind::string ||
        f.kind == proto::value_kind::category_name) {
      return false;
    }
  }
  return !proto::has_variants<Record>;
}

// The fast form for records of fixed-width fields (bars, ticks, finance):
// the parser's bound on the records a body holds (reserve) sizes every
// column once, and each record is written straight into its row.
template <class Record>
struct fixed_part_sink {
  static constexpr std::size_t n = proto::record_description<Record>::fields.size();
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
        const std::size_t text = c == 1 ? k * security.code.size() : 0;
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
    for (std::size_t i = 0; i < n; ++i) slots[i] = out.columns[i + 2].values.data();
    out.columns[1].values_as<std::int32_t>()[0] = 0;
    capacity = k;
  }

  bool operator()(const Record& r) noexcept {
    if (rows >= capacity) return false;
    out.columns[0].values_as<std::uint8_t>()[rows] = security.market;
    const std::size_t len = security.code.size();
    std::memcpy(out.columns[1].text.data() + rows * len, security.code.data(), len);
    out.columns[1].values_as<std::int32_t>()[rows + 1] = static_cast<std::int32_t>((rows + 1) * len);
    table::put_record(slots, rows, r, nulls);
    ++rows;
    return true;
  }

  result<table::table> finish() noexcept {
    if (out.columns.empty() && !failed) reserve(0);
    if (failed) return table::out_of_memory();
    out.rows = static_cast<std::int64_t>(rows);
    for (auto& c : out.columns) c.length = out.rows;
    for (std::size_t i = 0; i < n; ++i) {
      if (!table::mark_null_slots(out.columns[i + 2], nulls[i])) return table::out_of_memory();
    }
    return std::move(out);
  }
};

using proto::reserve_in;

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

proto::bytes_view view(std::span<const std::uint8_t> body) noexcept {
  return proto::bytes_view(body.data(), body.size());
}

}  // namespace

result<table::table> bars_part(std::span<const std::uint8_t> body, std::uint16_t category,
                               std::uint8_t market, std::string_view code) noexcept {
  security_id s;
  try {
    s = {market, std::string(code)};
  } catch (const std::bad_alloc&) {
    return table::out_of_memory();
  }
  decoded got;
  return decode_part<proto::bar_record>(k_bars_schema, &s, k_keep_all, got, [&](auto& sink) {
    proto::parse_bars_body(view(body), category, sink);
  });
}

void part_job::take_parts(std::vector<table::table>& into) {
  for (auto& p : parts_) into.push_back(std::move(p));
  parts_.clear();
}

std::span<const std::uint8_t> security_job::ask(std::span<const std::uint8_t> packet) noexcept {
  const std::size_t n = std::min(packet.size(), packet_.size());
  std::memcpy(packet_.data(), packet.data(), n);
  return {packet_.data(), n};
}

// ---- paged requests ----------------------------------------------------------

paged_job::paged_job(kind what, security_id security, std::uint16_t category, std::uint32_t start,
                     std::uint32_t count, std::uint32_t page) noexcept
    : security_job(std::move(security)),
      kind_(what),
      category_(category),
      start_(start),
      count_(count),
      page_(std::max<std::uint32_t>(page, 1)) {}

std::span<const std::uint8_t> paged_job::next_packet() noexcept {
  if (ended_ || fetched_ >= count_) return {};
  asked_ = std::min(page_, count_ - fetched_);
  // The caller keeps start + count within the 16-bit offsets.
  const auto at = static_cast<std::uint16_t>(start_ + fetched_);
  const auto n = static_cast<std::uint16_t>(asked_);
  if (kind_ == kind::bars) {
    return ask(proto::bars_request{category_, security_.market, security_.code, at, n}.packet());
  }
  return ask(proto::transactions_request{security_.market, security_.code, at, n}.packet());
}

result<bool> paged_job::accept(std::span<const std::uint8_t> body) noexcept {
  decoded got;
  auto part = kind_ == kind::bars
                  ? decode_part<proto::bar_record>(k_bars_schema, &security_, asked_, got,
                                                   [&](auto& sink) {
                                                     proto::parse_bars_body(view(body), category_,
                                                                            sink);
                                                   })
                  : decode_part<proto::transaction_record>(
                        k_transactions_schema, &security_, asked_, got, [&](auto& sink) {
                          proto::parse_transactions_body(view(body), sink);
                        });
  if (!part) return std::move(part).error();
  if (!got.whole) return false;
  // Pages arrive most recent first; the oldest goes in front.
  try {
    parts_.insert(parts_.begin(), std::move(part).value());
  } catch (const std::bad_alloc&) {
    return table::out_of_memory();
  }
  fetched_ += static_cast<std::uint32_t>(got.rows);
  if (got.rows < asked_) ended_ = true;  // no older records
  return true;
}

// ---- one request per security ---------------------------------------------

single_job::single_job(kind what, security_id security) noexcept
    : security_job(std::move(security)), kind_(what) {}

std::span<const std::uint8_t> single_job::next_packet() noexcept {
  if (asked_) return {};
  asked_ = true;
  if (kind_ == kind::xdxr) return ask(proto::xdxr_request{security_.market, security_.code}.packet());
  return ask(proto::finance_request{security_.market, security_.code}.packet());
}

result<bool> single_job::accept(std::span<const std::uint8_t> body) noexcept {
  decoded got;
  if (kind_ == kind::xdxr) {
    auto part = decode_part<proto::xdxr_record>(
        k_xdxr_schema, &security_, k_keep_all, got,
        [&](auto& sink) { proto::parse_xdxr_body(view(body), sink); });
    return keep(parts_, std::move(part), got);
  }
  auto part = decode_part<proto::finance_record>(
      k_finance_schema, &security_, k_keep_all, got,
      [&](auto& sink) { proto::parse_finance_body(view(body), sink); });
  return keep(parts_, std::move(part), got);
}

// ---- quotes ----------------------------------------------------------------

quotes_job::quotes_job(std::vector<security_id> batch, std::size_t first, bool split)
    : batch_(std::move(batch)), first_(first), split_(split) {
  std::vector<proto::market_code> entries;
  entries.reserve(batch_.size());
  for (const auto& s : batch_) entries.emplace_back(s.market, s.code);
  packet_ = proto::quotes_request{std::move(entries)}.packet();
}

std::span<const std::uint8_t> quotes_job::next_packet() noexcept {
  if (asked_) return {};
  asked_ = true;
  return packet_;
}

result<bool> quotes_job::accept(std::span<const std::uint8_t> body) noexcept {
  decoded got;
  auto part = decode_part<proto::quote_record>(
      k_quotes_schema, nullptr, k_keep_all, got,
      [&](auto& sink) { proto::parse_quotes_body(view(body), sink); });
  return keep(parts_, std::move(part), got);
}

}  // namespace pelqo::pool
