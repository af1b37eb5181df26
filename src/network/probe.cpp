#include "network/probe.hpp"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "network/address.hpp"
#include "network/connection.hpp"
#include "network/socket_fd.hpp"

namespace pelqo::network {

namespace {

using clock = std::chrono::steady_clock;

std::uint64_t whole_ms(clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A connect still in flight: its server's index, its socket, when it began.
struct in_flight {
  std::size_t index;
  socket_fd fd;
  clock::time_point start;
  bool done = false;
};

// How many connects may be in flight: a quarter of the descriptor limit, so
// that the caller's own descriptors keep room, within [16, k_probe_window].
std::size_t probe_window() noexcept {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return k_probe_window;
  return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur / 4), 16, k_probe_window);
}

// The soft descriptor limit raised to the hard one for the probe's life.
class descriptor_limit_raised {
 public:
  descriptor_limit_raised() noexcept {
    if (getrlimit(RLIMIT_NOFILE, &old_) != 0 || old_.rlim_cur >= old_.rlim_max) return;
    rlimit raised = old_;
    raised.rlim_cur = old_.rlim_max;
    raised_ = setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~descriptor_limit_raised() {
    if (raised_) setrlimit(RLIMIT_NOFILE, &old_);
  }
  descriptor_limit_raised(const descriptor_limit_raised&) = delete;
  descriptor_limit_raised& operator=(const descriptor_limit_raised&) = delete;

 private:
  rlimit old_{};
  bool raised_ = false;
};

// The outcome of a connect that the epoll set reported ready.
bool connect_succeeded(int fd, std::uint32_t events) noexcept {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  return (events & (EPOLLERR | EPOLLHUP)) == 0 && (events & EPOLLOUT) != 0;
}

// The calling thread looks at its signals at least this often, and every
// thread at the probe's stop.
constexpr std::chrono::milliseconds k_signal_slice{50};

// What the threads of one probe share: a stop for all of them.
struct probe_control {
  std::atomic<bool> stop{false};
};

class prober {
 public:
  // Probes `servers`, writing each latency to the same index of `latency`.
  // `hooks` is non-null on the calling thread only.
  prober(std::span<const std::pair<std::string, std::uint16_t>> servers,
         std::span<std::uint64_t> latency, int epoll_fd, probe_control& control,
         const wait_hooks* hooks)
      : servers_(servers), epoll_(epoll_fd), latency_(latency), control_(control), hooks_(hooks) {}

  // 0, or the errno that ended the probe (EMFILE when no descriptor came
  // free for a socket within the probe limit).
  int run(std::size_t window) {
    std::size_t next = 0;
    std::vector<epoll_event> events(std::min(window, servers_.size()));
    // Since when sockets wait for a descriptor (max: none waits).
    clock::time_point short_since = clock::time_point::max();
    while (!control_.stop.load(std::memory_order_relaxed)) {
      bool short_of_descriptors = false;
      while (active_ < window && (!waiting_.empty() || next < servers_.size())) {
        const bool again = !waiting_.empty();
        const std::size_t index = again ? waiting_.front() : next;
        if (!start(index)) {
          if (!again) waiting_.push_back(next++);
          short_of_descriptors = true;
          break;
        }
        if (again) {
          waiting_.pop_front();
        } else {
          ++next;
        }
      }
      const auto now = clock::now();
      if (!short_of_descriptors) {
        short_since = clock::time_point::max();
      } else if (short_since == clock::time_point::max()) {
        short_since = now;
      } else if (active_ == 0 && now - short_since >= k_probe_connect_limit) {
        return EMFILE;  // nothing of ours in flight to free one
      }
      if (active_ == 0 && !short_of_descriptors) return 0;
      expire(now);
      // Wait until the oldest connect's limit at most (its deadline is the
      // earliest, all limits being equal and started in order); 10 ms when
      // a socket waits for a descriptor that others may free.
      auto left = active_ > 0 ? flight_.front().start + k_probe_connect_limit - clock::now()
                              : clock::duration::zero();
      if (short_of_descriptors && active_ == 0) left = std::chrono::milliseconds(10);
      // A slice at most: the calling thread runs its signal handlers, the
      // others see a stop in time.
      left = std::min<clock::duration>(left, k_signal_slice);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::max<long long>(wait, 0)));
      const auto then = clock::now();
      for (int i = 0; i < n; ++i) finish(events[static_cast<std::size_t>(i)], then);
      // epoll_wait failing (EINTR) just goes round again, after the handlers.
      if (hooks_ && !signals_allow()) return 0;
    }
    return 0;
  }

  // Whether the calling thread's signal handlers let the probe go on; if
  // not, every thread of the probe stops.
  bool signals_allow() {
    if (!hooks_->on_interrupt || hooks_->on_interrupt(hooks_->context)) return true;
    control_.stop.store(true, std::memory_order_relaxed);
    return false;
  }

 private:
  // Starts the connect of `index`, or settles it at once (connected, or
  // failed: its latency stays k_latency_failed). False when this process
  // has no descriptor left for its socket: it is to be tried again.
  bool start(std::size_t index) {
    const auto& [ip, port] = servers_[index];
    const clock::time_point begin = clock::now();
    const auto address = socket_address_of(ip, port);
    if (!address) return true;
    socket_fd fd{::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!fd.valid()) return errno != EMFILE && errno != ENFILE;
    if (::connect(fd.get(), address->get(), address->length) == 0) {
      latency_[index] = whole_ms(clock::now() - begin);
      return true;
    }
    if (errno != EINPROGRESS) return true;
    // The event's data is the slot's position in the flight log, counted
    // from the log's first entry ever.
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = popped_ + flight_.size();
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd.get(), &ev) != 0) return true;
    flight_.push_back({index, std::move(fd), begin});
    ++active_;
    return true;
  }

  void finish(const epoll_event& ev, clock::time_point now) {
    if (ev.data.u64 < popped_) return;
    in_flight& slot = flight_[static_cast<std::size_t>(ev.data.u64 - popped_)];
    if (slot.done) return;
    const auto elapsed = now - slot.start;
    if (elapsed < k_probe_connect_limit && connect_succeeded(slot.fd.get(), ev.events)) {
      latency_[slot.index] = whole_ms(elapsed);
    }
    end(slot);
  }

  // Connects past their limit fail; finished entries leave the log's front.
  void expire(clock::time_point now) {
    while (!flight_.empty()) {
      in_flight& first = flight_.front();
      if (!first.done) {
        if (now - first.start < k_probe_connect_limit) break;
        end(first);
      }
      flight_.pop_front();
      ++popped_;
    }
  }

  void end(in_flight& slot) {
    slot.done = true;
    slot.fd.reset();  // closing also takes it out of the epoll set
    --active_;
  }

  std::span<const std::pair<std::string, std::uint16_t>> servers_;
  int epoll_;
  std::span<std::uint64_t> latency_;
  probe_control& control_;
  const wait_hooks* hooks_;
  std::deque<in_flight> flight_;
  std::deque<std::size_t> waiting_;  // servers short of a descriptor, in order
  std::uint64_t popped_ = 0;
  std::size_t active_ = 0;
};

// One slice of the list on one thread, with its own epoll set; the error
// number that ended it, if any.
int probe_slice(std::span<const std::pair<std::string, std::uint16_t>> servers,
                std::span<std::uint64_t> latency, std::size_t window, probe_control& control,
                const wait_hooks* hooks) noexcept {
  try {
    socket_fd epoll_fd{::epoll_create1(EPOLL_CLOEXEC)};
    if (!epoll_fd.valid()) return errno;
    return prober(servers, latency, epoll_fd.get(), control, hooks).run(window);
  } catch (...) {
    return ENOMEM;  // the flight log could not grow
  }
}

// Loopback connects cost the kernel some 20 us each, on the connecting
// thread: a long list is shared out among a few threads.
constexpr std::size_t k_probe_threads = 4;
constexpr std::size_t k_servers_per_thread = 128;

}  // namespace

result<std::vector<probe_result>> probe_servers(
    std::span<const std::pair<std::string, std::uint16_t>> servers, const wait_hooks& hooks) {
  const std::size_t n = servers.size();
  std::vector<std::uint64_t> latency(n, k_latency_failed);
  const descriptor_limit_raised raised;
  const std::size_t slices =
      std::clamp<std::size_t>(n / k_servers_per_thread, 1, k_probe_threads);
  const std::size_t window = std::max<std::size_t>(probe_window() / slices, 16);
  std::vector<int> failure(slices, 0);
  probe_control control;
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
  const auto slice = [&](std::size_t i, const wait_hooks* here) {
    const std::size_t from = n * i / slices, to = n * (i + 1) / slices;
    failure[i] = probe_slice(servers.subspan(from, to - from),
                             std::span(latency).subspan(from, to - from), window, control, here);
  };
  // Slice 0 runs here; a thread that cannot start leaves its slice to this
  // thread too, so a tight memory limit slows the probe but never fails it.
  std::vector<std::thread> threads;
  std::vector<std::size_t> here{0};
  threads.reserve(slices - 1);
  for (std::size_t i = 1; i < slices; ++i) {
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    try {
      threads.emplace_back([&, i] {
        slice(i, nullptr);
        std::lock_guard lock(mutex);
        --running;
        ended.notify_all();
      });
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex);
      --running;
      here.push_back(i);
    }
  }
  for (std::size_t i : here) slice(i, &hooks);
  // The helpers' slices: the signal handlers keep running meanwhile.
  for (;;) {
    std::unique_lock lock(mutex);
    if (ended.wait_for(lock, k_signal_slice, [&] { return running == 0; })) break;
    lock.unlock();
    if (control.stop.load(std::memory_order_relaxed)) continue;
    if (hooks.on_interrupt && !hooks.on_interrupt(hooks.context)) {
      control.stop.store(true, std::memory_order_relaxed);
    }
  }
  for (auto& t : threads) t.join();
  if (control.stop.load(std::memory_order_relaxed)) return engine_error::aborted();
  for (int err : failure) {
    if (err != 0) return engine_error::os(err);
  }

  std::vector<probe_result> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back({servers[i].first, servers[i].second, latency[i]});
  std::stable_sort(out.begin(), out.end(), [](const probe_result& a, const probe_result& b) {
    return a.latency_ms < b.latency_ms;
  });
  return out;
}

}  // namespace pelqo::network
