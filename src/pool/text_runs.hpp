// A table's CSV or JSON text made a batch of runs at a time: each run of
// rows is formatted on a thread of its own, and the runs are written in
// order, so that the text of a whole table never exists at once. No Python
// here; the caller releases the interpreter lock around each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "table/buffer.hpp"
#include "table/text_export.hpp"

namespace pelqo::pool {

// Rows per run: about 1.5 MiB of bar text.
inline constexpr std::int64_t k_text_run_rows = 16384;

struct text_batch {
  std::size_t count = 0;      // runs this batch holds
  std::size_t formatted = 0;  // of them, the runs before the first failure
  std::optional<engine_error> error;  // that failure
};

// Rows from `begin` on (at most runs.size() runs of k_text_run_rows rows),
// each run into its buffer in `runs`, on up to runs.size() threads.
text_batch format_text_batch(const table::table& t, const table::text_layout& layout,
                             std::int64_t begin, std::int64_t rows,
                             std::vector<table::buffer>& runs) noexcept;

// The bytes of one run.
inline std::string_view text_of(const table::buffer& run) noexcept {
  return {reinterpret_cast<const char*>(run.data()), run.size()};
}

// Writes all of `text` to `fd`, retrying interrupted and short writes; the
// errno of a failure, else 0.
int write_all(int fd, std::string_view text) noexcept;

}  // namespace pelqo::pool
