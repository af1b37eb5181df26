#include "pool/adjust_bars.hpp"

#include "pool/parallel.hpp"

namespace pelqo::pool {

namespace {
// Below this many rows a thread costs more to start than it saves.
constexpr std::int64_t k_rows_per_thread = 1 << 17;
}  // namespace

result<table::table> adjust_bars(std::shared_ptr<const table::table> bars,
                                 const table::table& events,
                                 const table::adjust_options& options, unsigned threads) noexcept {
  auto plan = table::bar_adjustment::prepare(std::move(bars), events, options);
  if (!plan) return std::move(plan).error();
  const table::bar_adjustment& p = plan.value();
  const auto most = static_cast<unsigned>(std::max<std::int64_t>(1, p.rows() / k_rows_per_thread));
  run_parallel(p.securities(), std::min(threads ? threads : default_threads(), most),
               [&](std::size_t i) noexcept { p.write(i); });
  return std::move(plan).value().finish();
}

}  // namespace pelqo::pool
