// The download jobs of the pool, one per security (or batch of securities),
// and how their answers become table parts: `symbol`, `market` and `code`
// first, then the columns of the request's record description (a quote
// record carries its own market and code, which are its first two fields;
// an ex-rights event's year, month and day become one `date`). Bars have
// the columns of table/bar_columns.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pool/download_pool.hpp"
#include "protocol/bars.hpp"
#include "protocol/finance.hpp"
#include "protocol/quotes.hpp"
#include "protocol/transactions.hpp"
#include "protocol/xdxr.hpp"
#include "table/bar_columns.hpp"
#include "table/record_columns.hpp"
#include "table/row_filter.hpp"
#include "table/security_columns.hpp"
#include "table/table.hpp"

namespace pelqo::pool {

// market, code (at most six UTF-8 bytes: the caller checks) and symbol
// (table::symbol_of).
using security_id = table::security_names;

// The security columns, then Record's columns from field `Skip` on.
template <class Record, std::size_t Skip = 0>
constexpr auto security_schema() noexcept {
  constexpr auto own = table::record_schema<Record>();
  constexpr std::size_t first = table::k_security_columns.size();
  std::array<table::column_spec, first + own.size() - Skip> out{};
  for (std::size_t i = 0; i < first; ++i) out[i] = table::k_security_columns[i];
  for (std::size_t i = Skip; i < own.size(); ++i) out[first + i - Skip] = own[i];
  return out;
}

// The security columns, `date`, then the event's fields after its year,
// month and day.
constexpr auto xdxr_schema() noexcept {
  auto out = security_schema<protocol::xdxr_record, 2>();
  out[table::k_security_columns.size()] = {"date", table::column_type::date32};
  return out;
}

// `symbol`, then the quote record's columns (market and code among them).
constexpr auto quotes_schema() noexcept {
  constexpr auto own = table::record_schema<protocol::quote_record>();
  std::array<table::column_spec, own.size() + 1> out{};
  out[0] = table::k_security_columns[0];
  for (std::size_t i = 0; i < own.size(); ++i) out[i + 1] = own[i];
  return out;
}

inline constexpr auto k_transactions_schema = security_schema<protocol::transaction_record>();
inline constexpr auto k_xdxr_schema = xdxr_schema();
inline constexpr auto k_finance_schema = security_schema<protocol::finance_record>();
inline constexpr auto k_quotes_schema = quotes_schema();

// The bars columns of a category: `datetime` for intraday ones, else `date`.
std::span<const table::column_spec> bars_schema(std::uint16_t category) noexcept;

// Decodes one bars body into a table of bars_schema(category), every row
// naming the security.
result<table::table> bars_part(std::span<const std::uint8_t> body, std::uint16_t category,
                               const security_id& security) noexcept;

// A job whose answers are kept as table parts, in output order.
class part_job : public download_job {
 public:
  // The parts, moved out in output order.
  void take_parts(std::vector<table::table>& into);

 protected:
  std::vector<table::table> parts_;
};

// A job for one security, asking with packets of at most 38 bytes.
class security_job : public part_job {
 public:
  explicit security_job(security_id security) noexcept : security_(std::move(security)) {}
  const security_id& security() const noexcept { return security_; }

 protected:
  // Keeps a copy of the packet and hands it out.
  std::span<const std::uint8_t> hand_out(std::span<const std::uint8_t> packet) noexcept;
  security_id security_;

 private:
  std::array<std::uint8_t, protocol::k_bars_packet_size> packet_{};
};

// Which records of a paged request a security keeps. The pool asks from
// bar `offset` back, in pages of at most `page`, most recent first, and
// stops at the first page that holds fewer records than asked (one that
// holds more keeps the most recent it asked for), once `count` records are
// kept, or (bars) once a page reaches back to `start`. Records are kept
// when their time is within [start, end] (seconds, inclusive; a daily bar
// by its day), latest `count` of them. Parts come out oldest first.
// The server counts a paged request's records back from the latest in 16
// bits: a range starts at most k_max_paged_start back, a page asks at most
// k_max_page records, and every record asked lies within k_paged_reach of
// the latest.
inline constexpr std::uint32_t k_max_paged_start = 0xFFFF;
inline constexpr std::uint32_t k_max_page = 0xFFFF;
inline constexpr std::uint32_t k_paged_reach = 0x10000;

struct paged_range {
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
  std::uint32_t page = 800;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
};

// A paged request for one security (protocol::bars_request,
// protocol::transactions_request): the request's own packet() and parse(),
// the job setting its security and, for each page, its `start` and `count`.
template <class Request>
class paged_job : public security_job {
 public:
  // `request` holds the request's other parameters (a bars request's
  // category).
  paged_job(security_id security, const Request& request, const paged_range& range) noexcept;
  std::span<const std::uint8_t> next_packet() noexcept override;
  result<bool> accept(std::span<const std::uint8_t> body) noexcept override;

 private:
  // The request of the page asked for last.
  Request page() const noexcept;
  // Drops the part's rows outside the range and all but the latest of the
  // count still wanted; tells whether the page reached back to `start`.
  void keep_wanted(table::table& part, bool& reached_start) const;

  Request request_;
  paged_range range_;
  std::uint32_t fetched_ = 0;  // records the server sent
  std::uint32_t kept_ = 0;
  std::uint32_t asked_ = 0;
  bool ended_ = false;
};

// One request for one security, of a request type that takes its market and
// code (protocol::xdxr_request, protocol::finance_request): the request's own
// packet() and parse().
template <class Request>
class single_job : public security_job {
 public:
  explicit single_job(security_id security) noexcept : security_job(std::move(security)) {}
  std::span<const std::uint8_t> next_packet() noexcept override;
  result<bool> accept(std::span<const std::uint8_t> body) noexcept override;

 private:
  Request request() const noexcept { return Request{security_.market, security_.code}; }
  bool asked_ = false;
};

// The columns a job's parts have: the security columns, then those of the
// request's records (bars: with their times; bars_schema is what they
// become).
template <class Request>
inline constexpr std::span<const table::column_spec> part_schema;
template <>
inline constexpr std::span<const table::column_spec> part_schema<protocol::bars_request> =
    table::k_intraday_bar_columns;
template <>
inline constexpr std::span<const table::column_spec> part_schema<protocol::transactions_request> =
    k_transactions_schema;
template <>
inline constexpr std::span<const table::column_spec> part_schema<protocol::xdxr_request> =
    k_xdxr_schema;
template <>
inline constexpr std::span<const table::column_spec> part_schema<protocol::finance_request> =
    k_finance_schema;

// The quotes of a batch of securities in one request: the securities from
// position `first` of the call on. A batch that fails after its retries is
// asked again in halves (`split`: one that may be split again asks once),
// until the securities that fail are found.
class quotes_job : public part_job {
 public:
  // Builds the request packet: std::bad_alloc when it cannot.
  quotes_job(std::vector<security_id> batch, std::size_t first, bool split = false);
  std::span<const std::uint8_t> next_packet() noexcept override;
  result<bool> accept(std::span<const std::uint8_t> body) noexcept override;
  std::size_t weight() const noexcept override { return batch_.size(); }
  unsigned retries(unsigned usual) const noexcept override {
    return split_ && batch_.size() > 1 ? 0 : usual;
  }
  const std::vector<security_id>& batch() const noexcept { return batch_; }
  std::size_t first() const noexcept { return first_; }

 private:
  std::vector<security_id> batch_;
  std::size_t first_;
  bool split_;
  bool asked_ = false;
  std::vector<std::uint8_t> packet_;
};

}  // namespace pelqo::pool
