// Runs independent work items on native threads. The calling thread is one
// of the workers, so the work gets done even when no thread can be started;
// a thread that cannot start only means fewer workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace pelqo::pool {

// More threads than this are capped at it.
inline constexpr unsigned k_max_threads = 1024;

// The machine's cores (at least 1).
inline unsigned default_threads() noexcept {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// Calls work(i) once for every i in [0, n), on up to `threads` threads, and
// returns when all calls have returned. `work` must not throw and must not
// touch Python; the items are taken in increasing order.
template <class Work>
void run_parallel(std::size_t n, unsigned threads, Work&& work) noexcept {
  std::atomic<std::size_t> next{0};
  auto loop = [&]() noexcept {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(i);
  };
  std::vector<std::thread> helpers;
  const std::size_t want = std::min<std::size_t>(threads > 0 ? threads : 1, n);
  try {
    helpers.reserve(want > 0 ? want - 1 : 0);
    for (std::size_t t = 1; t < want; ++t) helpers.emplace_back(loop);
  } catch (...) {
    // Fewer helpers; the items still all run.
  }
  loop();
  for (auto& h : helpers) h.join();
}

}  // namespace pelqo::pool
