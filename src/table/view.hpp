// Tables that share another table's buffers: some of its columns, a run of
// its rows. Nothing is copied but a validity bitmap whose first row does not
// start a byte (one bit per row, rebuilt from that row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.hpp"
#include "table/table.hpp"

namespace pelqo::table {

// Rows [begin, begin + count) of the columns `columns` (indices into `t`, in
// that order). The result holds `t` until its last buffer goes. The caller
// has checked the indices and the range.
result<table> share_rows(const std::shared_ptr<const table>& t,
                         std::span<const std::size_t> columns, std::int64_t begin,
                         std::int64_t count);

}  // namespace pelqo::table
