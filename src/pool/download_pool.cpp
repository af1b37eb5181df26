// Worker threads over one connection each, retries and cancellation.
#include "pool/download_pool.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "network/address.hpp"
#include "network/connection.hpp"

namespace pelqo::pool {

namespace {

// The first back-off; each further retry of the same request waits twice as
// long, up to k_back_off_cap.
constexpr std::chrono::milliseconds k_back_off{50};
constexpr std::chrono::milliseconds k_back_off_cap{1000};
// How long a server whose connect failed is left alone; doubled for each
// further failure in a row, up to the cap.
constexpr std::chrono::milliseconds k_down_for{1000};
constexpr std::chrono::milliseconds k_down_cap{30000};

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string server_text(const server_address& s) { return network::address_text(s.ip, s.port); }

}  // namespace

status check_server(const server_address& server) {
  if (!network::socket_address_of(server.ip, server.port)) {
    return engine_error::fixed(error_class::value_error,
                               network::invalid_address_message(server.ip, server.port));
  }
  return ok_status();
}

connection_pool::connection_pool(std::vector<server_address> servers, std::size_t connections,
                                 unsigned retries)
    : servers_(std::move(servers)),
      health_(std::make_unique<server_health[]>(servers_.size())),
      retries_(retries),
      process_(::getpid()) {
  const std::size_t n = std::max<std::size_t>(connections, 1);
  slots_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto slot = std::make_unique<connection_slot>();
    slot->server = servers_.empty() ? 0 : i % servers_.size();
    slots_.push_back(std::move(slot));
  }
}

connection_pool::~connection_pool() { close(); }

std::size_t connection_pool::open_connections() const noexcept {
  if (inherited()) return 0;
  std::size_t n = 0;
  for (const auto& slot : slots_) {
    std::lock_guard lock(slot->mutex);
    n += slot->fd.valid();
  }
  return n;
}

bool connection_pool::inherited() const noexcept { return ::getpid() != process_; }

void connection_pool::leave_inherited() noexcept {
  if (!inherited()) return;
  for (auto& slot : slots_) {
    // A slot locked at the fork belongs to a thread the child lacks: its
    // lock can never be taken, so the child gives it a new slot.
    if (slot->mutex.try_lock()) {
      slot->fd.reset();
      slot->mutex.unlock();
    } else {
      const std::size_t server = slot->server;
      (void)slot.release();
      slot = std::make_unique<connection_slot>();
      slot->server = server;
    }
  }
  process_ = ::getpid();
}

void connection_pool::close() noexcept {
  leave_inherited();
  for (auto& slot : slots_) {
    std::lock_guard lock(slot->mutex);
    if (slot->fd.valid()) network::shutdown_and_close(std::move(slot->fd));
  }
}

download_run::download_run(connection_pool& pool, std::span<download_job* const> jobs)
    : pool_(pool), jobs_(jobs), outcomes_(jobs.size()) {
  cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

result<std::unique_ptr<download_run>> download_run::start(connection_pool& pool,
                                                          std::span<download_job* const> jobs) {
  std::unique_ptr<download_run> run(new download_run(pool, jobs));
  if (run->cancel_fd_ < 0) return engine_error::os(errno);
  if (pool.servers_.empty() && !jobs.empty()) {
    return engine_error::fixed(error_class::value_error, "no servers to download from");
  }
  pool.leave_inherited();
  const std::size_t want = std::min(pool.slots_.size(), jobs.size());
  run->threads_.reserve(want);
  for (std::size_t w = 0; w < want; ++w) {
    run->running_.fetch_add(1, std::memory_order_acq_rel);
    try {
      run->threads_.emplace_back([r = run.get(), w] { r->work(w); });
    } catch (const std::system_error&) {
      run->running_.fetch_sub(1, std::memory_order_acq_rel);
      break;  // fewer workers
    }
  }
  if (want > 0 && run->threads_.empty()) return engine_error::panic("failed to spawn thread");
  return run;
}

download_run::~download_run() {
  cancel();
  join();
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
}

bool download_run::wait(std::chrono::milliseconds slice) noexcept {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, slice,
                           [&] { return running_.load(std::memory_order_acquire) == 0; });
}

void download_run::cancel() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  }
  changed_.notify_all();
  // Every network wait of the run polls this descriptor: a worker blocked
  // on its socket fails at once, and its connection is closed.
  if (cancel_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(cancel_fd_, &one, sizeof one);
  }
}

void download_run::join() noexcept {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void download_run::work(std::size_t worker) noexcept {
  connection_slot& slot = *pool_.slots_[worker];
  while (!cancelled()) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_acq_rel);
    if (i >= jobs_.size()) break;
    run_job(slot, i);
    ended_.fetch_add(jobs_[i]->weight(), std::memory_order_acq_rel);
    changed_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    running_.fetch_sub(1, std::memory_order_acq_rel);
  }
  changed_.notify_all();
}

bool download_run::back_off(unsigned attempt) noexcept {
  auto pause = k_back_off * (1u << std::min(attempt - 1, 5u));
  if (pause > k_back_off_cap) pause = k_back_off_cap;
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, pause, [&] { return cancelled(); });
}

namespace {

// One request on the slot's connection, opening it first when there is
// none. The connection is out of the slot while in use (so that a look at
// the pool from another thread never races the worker), and goes back only
// when the request succeeded: a failed connection is never used again.
// Every wait of the request watches the run's cancel descriptor.
result<network::body_bytes> exchange_on_slot(connection_slot& slot, const server_address& server,
                                         std::span<const std::uint8_t> packet, int cancel_fd,
                                         bool& connect_failed) {
  network::socket_fd conn;
  {
    std::lock_guard lock(slot.mutex);
    conn = std::move(slot.fd);
  }
  network::wait_hooks hooks;
  hooks.cancel_fd = cancel_fd;
  if (!conn.valid()) {
    auto opened = network::open_quote_connection(server.ip, server.port, hooks);
    if (!opened) {
      // "Connect failed: ...": the server never took the connection.
      connect_failed = opened.error().what == engine_error::kind::fixed &&
                       opened.error().cls == error_class::connection_error;
      return std::move(opened).error();
    }
    conn = std::move(opened).value();
  }
  auto body = network::exchange(conn, packet, hooks);
  if (body && conn.valid()) {
    std::lock_guard lock(slot.mutex);
    slot.fd = std::move(conn);
  }
  return body;
}

// exchange_on_slot() on a worker thread, where nothing may escape: an
// allocation that fails inside it (a frame's body) fails this request like
// any other error instead of ending the process.
result<network::body_bytes> exchange_on_worker(connection_slot& slot, const server_address& server,
                                           std::span<const std::uint8_t> packet, int cancel_fd,
                                           bool& connect_failed) noexcept {
  try {
    return exchange_on_slot(slot, server, packet, cancel_fd, connect_failed);
  } catch (...) {
  }
  try {
    return engine_error::os(ENOMEM);
  } catch (...) {
    return engine_error{};  // no text: nothing left to allocate it with
  }
}

}  // namespace

bool download_run::is_down(std::size_t server) const noexcept {
  return pool_.health_[server].down_until.load(std::memory_order_acquire) > now_ns();
}

void download_run::mark_down(std::size_t server) noexcept {
  server_health& h = pool_.health_[server];
  const unsigned n = std::min(h.refused.fetch_add(1, std::memory_order_acq_rel), 5u);
  const auto pause = std::min<std::chrono::milliseconds>(k_down_for * (1u << n), k_down_cap);
  h.down_until.store(now_ns() + std::chrono::nanoseconds(pause).count(),
                     std::memory_order_release);
}

void download_run::mark_answered(std::size_t server) noexcept {
  server_health& h = pool_.health_[server];
  if (!h.answered.load(std::memory_order_relaxed)) h.answered.store(true, std::memory_order_release);
  if (h.refused.load(std::memory_order_relaxed) != 0) {
    h.refused.store(0, std::memory_order_release);
    h.down_until.store(0, std::memory_order_release);
  }
}

bool download_run::move_on(connection_slot& slot) noexcept {
  const std::size_t n = pool_.servers_.size();
  std::size_t up = n, first_up = n, soonest = slot.server;
  std::int64_t soonest_at = INT64_MAX;
  for (std::size_t k = 1; k <= n; ++k) {
    const std::size_t s = (slot.server + k) % n;
    const std::int64_t until = pool_.health_[s].down_until.load(std::memory_order_acquire);
    if (until > now_ns()) {
      if (until < soonest_at) soonest_at = until, soonest = s;
      continue;
    }
    if (first_up == n) first_up = s;
    if (pool_.health_[s].answered.load(std::memory_order_acquire)) {
      up = s;
      break;
    }
  }
  if (up == n) up = first_up;
  slot.server = up == n ? soonest : up;
  return up != n;
}

void download_run::run_job(connection_slot& slot, std::size_t index) noexcept {
  download_job& job = *jobs_[index];
  job_outcome& out = outcomes_[index];
  const auto& servers = pool_.servers_;
  const unsigned retries = job.retries(pool_.retries_);
  for (;;) {
    const auto packet = job.next_packet();
    if (packet.empty()) {
      out.state = job_state::done;
      return;
    }
    for (unsigned attempt = 0;;) {
      if (cancelled()) {
        out.state = job_state::cancelled;
        return;
      }
      // A connection to open goes to a server that is up, if there is one.
      {
        std::lock_guard lock(slot.mutex);
        if (!slot.fd.valid() && is_down(slot.server)) (void)move_on(slot);
      }
      const std::size_t at = slot.server;
      const server_address& server = servers[at];
      bool connect_failed = false;
      auto body = exchange_on_worker(slot, server, packet, cancel_fd_, connect_failed);
      const char* problem = nullptr;
      if (body) {
        auto kept = job.accept(body.value());
        if (!kept) {
          out.state = job_state::failed;
          out.error = kept.error().message;
          return;
        }
        if (kept.value()) {
          mark_answered(at);
          break;
        }
        // Whatever else the connection carries may be as wrong: a fresh one.
        {
          std::lock_guard lock(slot.mutex);
          slot.fd.reset();
        }
        problem = "short answer: fewer records than it announces";
      }
      if (cancelled()) {
        out.state = job_state::cancelled;
        return;
      }
      // A request that waited out its receive time-out (an os EAGAIN).
      const bool timed_out = !problem && body.error().what == engine_error::kind::os &&
                             body.error().os_errno == EAGAIN;
      try {
        out.error = (problem     ? std::string(problem)
                     : timed_out ? std::string("timed out after 10 s")
                                 : body.error().message) +
                    " (" + server_text(server) + ")";
      } catch (...) {
        out.error.clear();
      }
      // Nothing was sent: another server that may answer takes the request
      // as it is, without spending a retry.
      if (connect_failed) {
        mark_down(at);
        if (move_on(slot)) continue;
      } else if (timed_out) {
        // Dialling it again would likely cost another 10 s or more.
        mark_down(at);
        (void)move_on(slot);
      } else {
        (void)move_on(slot);
      }
      if (attempt >= retries) {
        out.state = job_state::failed;
        return;
      }
      ++attempt;
      if (!back_off(attempt)) {
        out.state = job_state::cancelled;
        return;
      }
    }
  }
}

}  // namespace pelqo::pool
