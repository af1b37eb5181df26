// The download jobs of the pool, one per security (or batch of securities),
// and how their answers become table parts: every part has `market` and
// `code` first, then the columns of the request's record description.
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

// Decodes one bars body into a table of k_bars_schema, every row carrying
// the security's market and code.
result<table::table> bars_part(std::span<const std::uint8_t> body, std::uint16_t category,
                               std::uint8_t market, std::string_view code) noexcept;

// A security's bars: `count` bars counting back from `start`, asked for in
// pages of at most `page`, most recent first; a page that comes back short
// ends the history. Parts (one per page) come out oldest first.
class bars_job final : public download_job {
 public:
  bars_job(security_id security, std::uint16_t category, std::uint32_t start, std::uint32_t count,
           std::uint32_t page) noexcept;
  std::span<const std::uint8_t> next_packet() noexcept override;
  status accept(std::span<const std::uint8_t> body) noexcept override;

  // The pages, oldest first, moved out.
  void take_parts(std::vector<table::table>& into);
  const security_id& security() const noexcept { return security_; }

 private:
  security_id security_;
  std::uint16_t category_;
  std::uint32_t start_, count_, page_;
  std::uint32_t fetched_ = 0;
  std::uint32_t asked_ = 0;
  bool ended_ = false;
  proto::bars_packet packet_{};
  std::vector<table::table> pages_;  // most recent first
};

}  // namespace pelqo::pool
