// Adjusted bars on worker threads: the plan is made on the calling thread,
// then the securities are written in parallel.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "table/adjust.hpp"

namespace pelqo::pool {

// `bars` adjusted for `events` on up to `threads` threads (0: the machine's
// cores; small tables take one). No Python here; the caller releases the
// interpreter lock around the call.
result<table::table> adjust_bars(std::shared_ptr<const table::table> bars,
                                 const table::table& events,
                                 const table::adjust_options& options, unsigned threads) noexcept;

}  // namespace pelqo::pool
