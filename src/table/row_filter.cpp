#include "table/row_filter.hpp"

#include <cstring>

#include "table/calendar.hpp"

namespace pelqo::table {

namespace {

template <class T>
void keep_values(column& c, std::span<const std::uint8_t> keep) noexcept {
  T* v = c.values_as<T>();
  std::size_t to = 0;
  for (std::size_t r = 0; r < keep.size(); ++r) {
    if (keep[r]) v[to++] = v[r];
  }
}

// Offsets and text move down together: a kept row's text never lands past
// where it was, and each offset is read before the slot is written.
void keep_text(column& c, std::span<const std::uint8_t> keep) noexcept {
  std::uint8_t* text = c.text.data();
  with_offsets(c, [&](auto* off) {
    auto at = off[0];
    std::size_t to = 0;
    for (std::size_t r = 0; r < keep.size(); ++r) {
      const auto begin = off[r];
      const auto end = off[r + 1];
      if (!keep[r]) continue;
      if (begin != at && end > begin) {
        std::memmove(text + at, text + begin, static_cast<std::size_t>(end - begin));
      }
      at += end - begin;
      off[++to] = at;
    }
  });
}

void keep_validity(column& c, std::span<const std::uint8_t> keep) noexcept {
  if (c.validity.empty()) return;
  std::uint8_t* bits = c.validity.data();
  std::size_t to = 0;
  std::int64_t nulls = 0;
  for (std::size_t r = 0; r < keep.size(); ++r) {
    if (!keep[r]) continue;
    const bool valid = (bits[r >> 3] >> (r & 7) & 1) != 0;
    const auto bit = static_cast<std::uint8_t>(1u << (to & 7));
    bits[to >> 3] = static_cast<std::uint8_t>(valid ? bits[to >> 3] | bit : bits[to >> 3] & ~bit);
    nulls += !valid;
    ++to;
  }
  c.null_count = nulls;
  if (nulls == 0) c.validity = buffer{};  // no bitmap without nulls
}

}  // namespace

void keep_in_range(const column& time, std::int64_t first, std::int64_t last,
                   std::span<std::uint8_t> keep) noexcept {
  const std::size_t n = keep.size();
  if (time.type == column_type::date32) {
    // A day is in range when its midnight is: the days from the one that
    // holds `first` (the next one, unless `first` is a midnight) to the one
    // that holds `last`.
    const std::int64_t from = day_of_seconds(first) + (first % 86400 != 0 ? 1 : 0);
    const std::int64_t to = day_of_seconds(last);
    const auto* v = time.values_as<std::int32_t>();
    for (std::size_t r = 0; r < n; ++r) {
      if (v[r] < from || v[r] > to || !time.is_valid(static_cast<std::int64_t>(r))) keep[r] = 0;
    }
    return;
  }
  const auto* v = time.values_as<std::int64_t>();
  for (std::size_t r = 0; r < n; ++r) {
    if (v[r] < first || v[r] > last || !time.is_valid(static_cast<std::int64_t>(r))) keep[r] = 0;
  }
}

void keep_rows(table& t, std::span<const std::uint8_t> keep) noexcept {
  std::int64_t kept = 0;
  for (std::uint8_t k : keep) kept += k != 0;
  if (kept == t.rows) return;
  for (column& c : t.columns) {
    if (is_text(c.type)) {
      keep_text(c, keep);
    } else {
      switch (info(c.type).width) {
        case 1: keep_values<std::uint8_t>(c, keep); break;
        case 2: keep_values<std::uint16_t>(c, keep); break;
        case 4: keep_values<std::uint32_t>(c, keep); break;
        default: keep_values<std::uint64_t>(c, keep); break;
      }
    }
    keep_validity(c, keep);
    c.length = kept;
    // Hand back what the dropped rows held (best effort: a failed
    // reallocation keeps the larger block).
    if (c.values.resize(values_bytes(c))) c.values.shrink_to_fit();
    if (is_text(c.type) && c.text.resize(text_bytes(c))) c.text.shrink_to_fit();
    if (c.validity.resize(validity_bytes(c))) c.validity.shrink_to_fit();
  }
  t.rows = kept;
}

}  // namespace pelqo::table
