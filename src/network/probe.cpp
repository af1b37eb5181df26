#include "network/probe.hpp"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>

#include "network/address.hpp"
#include "network/connection.hpp"
#include "network/socket_fd.hpp"

namespace pelqo::net {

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

// The outcome of a connect that the epoll set reported ready.
bool connect_succeeded(int fd, std::uint32_t events) noexcept {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  return (events & (EPOLLERR | EPOLLHUP)) == 0 && (events & EPOLLOUT) != 0;
}

class prober {
 public:
  // Probes `servers`, writing each latency to the same index of `latency`.
  prober(std::span<const std::pair<std::string, std::uint16_t>> servers,
         std::span<std::uint64_t> latency, int epoll_fd)
      : servers_(servers), epoll_(epoll_fd), latency_(latency) {}

  void run(std::size_t window) {
    std::size_t next = 0;
    std::vector<epoll_event> events(std::min(window, servers_.size()));
    while (next < servers_.size() || active_ > 0) {
      while (active_ < window && next < servers_.size()) start(next++);
      if (active_ == 0) continue;
      expire(clock::now());
      if (active_ == 0) continue;
      // Wait until the oldest connect's limit at most; its deadline is the
      // earliest, all limits being equal and started in order.
      const auto left = flight_.front().start + k_probe_connect_limit - clock::now();
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::max<long long>(wait, 0)));
      const auto now = clock::now();
      for (int i = 0; i < n; ++i) finish(events[static_cast<std::size_t>(i)], now);
      // epoll_wait failing (EINTR) just goes round again.
    }
  }

 private:
  void start(std::size_t index) {
    const auto& [ip, port] = servers_[index];
    const clock::time_point begin = clock::now();
    const auto address = socket_address_of(ip, port);
    if (!address) return;
    socket_fd fd{::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!fd.valid()) return;
    if (::connect(fd.get(), address->get(), address->length) == 0) {
      latency_[index] = whole_ms(clock::now() - begin);
      return;
    }
    if (errno != EINPROGRESS) return;
    // The event's data is the slot's position in the flight log, counted
    // from the log's first entry ever.
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = popped_ + flight_.size();
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd.get(), &ev) != 0) return;
    flight_.push_back({index, std::move(fd), begin});
    ++active_;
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
  std::deque<in_flight> flight_;
  std::uint64_t popped_ = 0;
  std::size_t active_ = 0;
};

// One slice of the list on one thread, with its own epoll set; the error
// number when the set cannot be made.
int probe_slice(std::span<const std::pair<std::string, std::uint16_t>> servers,
                std::span<std::uint64_t> latency, std::size_t window) noexcept {
  try {
    socket_fd epoll_fd{::epoll_create1(EPOLL_CLOEXEC)};
    if (!epoll_fd.valid()) return errno;
    prober(servers, latency, epoll_fd.get()).run(window);
    return 0;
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
    std::span<const std::pair<std::string, std::uint16_t>> servers) {
  const std::size_t n = servers.size();
  std::vector<std::uint64_t> latency(n, k_latency_failed);
  const std::size_t slices =
      std::clamp<std::size_t>(n / k_servers_per_thread, 1, k_probe_threads);
  const std::size_t window = std::max<std::size_t>(probe_window() / slices, 16);
  std::vector<int> failure(slices, 0);
  const auto slice = [&](std::size_t i) {
    const std::size_t from = n * i / slices, to = n * (i + 1) / slices;
    failure[i] = probe_slice(servers.subspan(from, to - from),
                             std::span(latency).subspan(from, to - from), window);
  };
  // Slice 0 runs here; a thread that cannot start leaves its slice to this
  // thread too, so a tight memory limit slows the probe but never fails it.
  std::vector<std::thread> threads;
  std::vector<std::size_t> here{0};
  threads.reserve(slices - 1);
  for (std::size_t i = 1; i < slices; ++i) {
    try {
      threads.emplace_back(slice, i);
    } catch (const std::system_error&) {
      here.push_back(i);
    }
  }
  for (std::size_t i : here) slice(i);
  for (auto& t : threads) t.join();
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

}  // namespace pelqo::net
