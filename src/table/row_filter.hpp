// Dropping rows of a table in place: a mask of the rows to keep, made from
// a time range or by hand, then one pass that moves the kept rows down.
#pragma once

#include <cstdint>
#include <span>

#include "table/table.hpp"

namespace pelqo::table {

// Clears keep[r] for every row whose time is null or outside
// [first, last] (seconds since 1970-01-01, inclusive). The column is a
// date32 (a day counts as its midnight) or timestamp_s column.
void keep_in_range(const column& time, std::int64_t first, std::int64_t last,
                   std::span<std::uint8_t> keep) noexcept;

// Keeps the rows whose keep byte is set, in order, and drops the rest. The
// table must own its buffers (a table being built, not a shared one).
// Nothing can fail: the buffers shrink to the kept rows where the
// allocator lets them.
void keep_rows(table& t, std::span<const std::uint8_t> keep) noexcept;

}  // namespace pelqo::table
