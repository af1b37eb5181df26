// Requests of the download jobs and their answers into table parts.
#include "pool/download_jobs.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace pelqo::pool {

namespace {

// Appends the records of a body to a builder of `market`, `code` and the
// record's columns.
template <class Record>
struct part_sink {
  table::table_builder& builder;
  std::uint8_t market;
  std::string_view code;
  std::size_t rows = 0;

  bool operator()(const Record& r) noexcept {
    builder[0].push<std::uint8_t>(market);
    builder[1].push_text(code);
    table::append_record(builder, 2, r);
    ++rows;
    return true;
  }
};

}  // namespace

result<table::table> bars_part(std::span<const std::uint8_t> body, std::uint16_t category,
                               std::uint8_t market, std::string_view code) noexcept {
  try {
    table::table_builder builder(k_bars_schema);
    part_sink<proto::bar_record> sink{builder, market, code};
    proto::parse_bars_body(proto::bytes_view(body.data(), body.size()), category, sink);
    return std::move(builder).finish();
  } catch (const std::bad_alloc&) {
    return table::out_of_memory();
  }
}

bars_job::bars_job(security_id security, std::uint16_t category, std::uint32_t start,
                   std::uint32_t count, std::uint32_t page) noexcept
    : security_(std::move(security)),
      category_(category),
      start_(start),
      count_(count),
      page_(std::max<std::uint32_t>(page, 1)) {}

std::span<const std::uint8_t> bars_job::next_packet() noexcept {
  if (ended_ || fetched_ >= count_) return {};
  asked_ = std::min(page_, count_ - fetched_);
  // The caller keeps start + count within the 16-bit offsets.
  packet_ = proto::build_security_bars_packet(category_, security_.market, security_.code,
                                              static_cast<std::uint16_t>(start_ + fetched_),
                                              static_cast<std::uint16_t>(asked_));
  return packet_;
}

status bars_job::accept(std::span<const std::uint8_t> body) noexcept {
  auto part = bars_part(body, category_, security_.market, security_.code);
  if (!part) return std::move(part).error();
  const auto rows = static_cast<std::uint32_t>(part.value().rows);
  try {
    pages_.push_back(std::move(part).value());
  } catch (const std::bad_alloc&) {
    return table::out_of_memory();
  }
  fetched_ += rows;
  if (rows < asked_) ended_ = true;  // no older bars
  return ok_status();
}

void bars_job::take_parts(std::vector<table::table>& into) {
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) into.push_back(std::move(*it));
  pages_.clear();
}

}  // namespace pelqo::pool
