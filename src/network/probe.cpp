#include "network/probe.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "network/address.hpp"
#include "network/connection.hpp"

namespace pelqo::net {

probe_result probe_server(const std::string& ip, std::uint16_t port) {
  std::string text = ip;
  text += ':';
  text += std::to_string(port);

  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  std::uint64_t latency = k_latency_failed;
  if (const auto address = parse_socket_address(text)) {
    // The socket closes at the end of this block: the probe only connects.
    const auto connected = connect_with_limit(*address, k_probe_connect_limit);
    if (connected) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
      latency = static_cast<std::uint64_t>(elapsed.count());
    }
  }
  return {ip, port, latency};
}

namespace {

// Everything one probe thread touches. The thread and the caller share it,
// so a thread left running after a failed start still owns valid memory.
struct probe_slot {
  std::string ip;
  std::uint16_t port;
  std::optional<probe_result> outcome;  // set by the thread; read after join
};

void run_probe(const std::shared_ptr<probe_slot>& slot) noexcept {
  try {
    slot->outcome = probe_server(slot->ip, slot->port);
  } catch (...) {
    // A probe that ends abnormally contributes no outcome.
  }
}

// Detaches whatever is still joinable when the caller leaves early, so that
// no std::thread is destroyed joinable and nobody waits for those probes.
struct detach_rest {
  std::vector<std::thread>& threads;
  ~detach_rest() {
    for (auto& t : threads) {
      if (t.joinable()) t.detach();
    }
  }
};

}  // namespace

result<std::vector<probe_result>> probe_servers(
    std::span<const std::pair<std::string, std::uint16_t>> servers) {
  std::vector<std::shared_ptr<probe_slot>> slots;
  slots.reserve(servers.size());
  for (const auto& [ip, port] : servers) {
    slots.push_back(std::make_shared<probe_slot>(probe_slot{ip, port, std::nullopt}));
  }

  std::vector<std::thread> threads;
  threads.reserve(servers.size());
  const detach_rest guard{threads};
  for (const auto& slot : slots) {
    try {
      threads.emplace_back(run_probe, slot);
    } catch (const std::system_error& e) {
      return engine_error::panic("failed to spawn thread: " + os_error_text(e.code().value()));
    }
  }

  std::vector<probe_result> results;
  results.reserve(servers.size());
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    if (slots[i]->outcome) results.push_back(std::move(*slots[i]->outcome));
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const probe_result& a, const probe_result& b) { return a.latency_ms < b.latency_ms; });
  return results;
}

}  // namespace pelqo::net
