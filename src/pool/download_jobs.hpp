// The download jobs of the pool, one per security (or batch of securities),
// and how their answers become table parts: `market` and `code` first, then
// the columns of the request's record description (a quote record carries
// its own market and code, which are its first two fields).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
#include "table/record_columns.hpp"
#include "table/table.hpp"

namespace pelqo::pool {

struct security_id {
  std::uint8_t market = 0;
  std::string code;  // at most six UTF-8 bytes: the caller checks
};

// `market` (u8) and `code` (text), then Record's columns.
template <class Record>
constexpr auto security_schema() noexcept {
  constexpr auto own = table::record_schema<Record>();
  std::array<table::column_spec, own.size() + 2> out{};
  out[0] = {"market", table::column_type::u8};
  out[1] = {"code", table::column_type::utf8};
  for (std::size_t i = 0; i < own.size(); ++i) out[i + 2] = own[i];
  return out;
}

inline constexpr auto k_bars_schema = security_schema<proto::bar_record>();
inline constexpr auto k_transactions_schema = security_schema<proto::transaction_record>();
inline constexpr auto k_xdxr_schema = security_schema<proto::xdxr_record>();
inline constexpr auto k_finance_schema = security_schema<proto::finance_record>();
inline constexpr auto k_quotes_schema = table::record_schema<proto::quote_record>();

// Decodes one bars body into a table of k_bars_schema, every row carrying
// the security's market and code.
result<table::table> bars_part(std::span<const std::uint8_t> body, std::uint16_t category,
                               std::uint8_t market, std::string_view code) noexcept;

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
  std::span<const std::uint8_t> ask(std::span<const std::uint8_t> packet) noexcept;
  security_id security_;

 private:
  std::array<std::uint8_t, proto::k_bars_packet_size> packet_{};
};

// A security's records of a paged request: `count` records counting back
// from `start`, asked for in pages of at most `page`, most recent first; a
// page that holds fewer records than asked ends the history, one that holds
// more keeps the most recent it asked for. Parts come out oldest first.
class paged_job : public security_job {
 public:
  enum class kind : std::uint8_t { bars, transactions };
  paged_job(kind what, security_id security, std::uint16_t category, std::uint32_t start,
            std::uint32_t count, std::uint32_t page) noexcept;
  std::span<const std::uint8_t> next_packet() noexcept override;
  result<bool> accept(std::span<const std::uint8_t> body) noexcept override;

 private:
  kind kind_;
  std::uint16_t category_;
  std::uint32_t start_, count_, page_;
  std::uint32_t fetched_ = 0;
  std::uint32_t asked_ = 0;
  bool ended_ = false;
};

// One request for one security: its ex-rights events or its finance summary.
class single_job : public security_job {
 public:
  enum class kind : std::uint8_t { xdxr, finance };
  single_job(kind what, security_id security) noexcept;
  std::span<const std::uint8_t> next_packet() noexcept override;
  result<bool> accept(std::span<const std::uint8_t> body) noexcept override;

 private:
  kind kind_;
  bool asked_ = false;
};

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
