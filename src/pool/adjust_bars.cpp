#include "pool/adjust_bars.hpp"

#include <optional>
#include <vector>

#include "pool/parallel.hpp"

namespace pelqo::pool {

namespace {
// Below this many rows a thread costs more to start than it saves.
constexpr std::int64_t k_rows_per_thread = 1 << 17;
}  // namespace

result<table::table> adjust_bars(std::shared_ptr<const table::table> bars,
                                 const table::table& events,
                                 const table::adjust_options& options, unsigned threads) noexcept {
  try {
    const auto most = static_cast<unsigned>(std::max<std::int64_t>(1, bars->rows / k_rows_per_thread));
    const unsigned workers = std::min(threads ? threads : default_threads(), most);
    const table::parallel_for each = [workers](std::size_t n,
                                               const std::function<void(std::size_t)>& work) {
      run_parallel(n, workers, [&](std::size_t i) noexcept { work(i); });
    };
    auto plan = table::bar_adjustment::prepare(std::move(bars), events, options, each);
    if (!plan) return std::move(plan).error();
    const table::bar_adjustment& p = plan.value();
    std::vector<std::optional<engine_error>> errors(p.securities());
    run_parallel(p.securities(), workers, [&](std::size_t i) noexcept { errors[i] = p.write(i); });
    // The first security in row order that failed decides.
    for (auto& e : errors) {
      if (e) return std::move(*e);
    }
    return std::move(plan).value().finish();
  } catch (const std::bad_alloc&) {
    return table::out_of_memory();
  }
}

}  // namespace pelqo::pool
