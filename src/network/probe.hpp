// The latency probe: a bare TCP connect to each server, many at once, driven
// by non-blocking connects and an epoll set from the calling thread and, for
// long lists, up to three more. Nothing is sent or received.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "network/connection.hpp"
#include "base/result.hpp"

namespace pelqo::network {

// The latency of a server whose probe failed. A connect that succeeds does
// so within the probe's limit, so this never stands for a measured time.
inline constexpr std::uint64_t k_latency_failed = 9999;
inline constexpr std::chrono::milliseconds k_probe_connect_limit{2000};

struct probe_result {
  std::string ip;  // the input text, unchanged
  std::uint16_t port;
  std::uint64_t latency_ms;
};

// Probes every server, each with its own 2 s limit and its own latency
// (from just before its address is parsed until its connection is up), and
// returns the outcomes ascending by latency, ties in input order. At most
// k_probe_window connects are in flight, fewer when descriptors are short:
// the soft descriptor limit is raised to the hard one while the probe runs,
// a quarter of it is the window, and a server whose socket cannot be made for
// want of descriptors (EMFILE, ENFILE) waits until a connect in flight ends;
// it is never reported unreachable for that. So the probe takes about 2 s for
// every window of unreachable servers. `hooks.on_interrupt` runs on the
// calling thread at least every 50 ms; returning false stops the probe
// (`aborted`). A helper thread that cannot start leaves its share to the
// calling thread. Fails when an epoll set cannot be made, or when no
// descriptor came free for a socket within 2 s.
result<std::vector<probe_result>> probe_servers(
    std::span<const std::pair<std::string, std::uint16_t>> servers, const wait_hooks& hooks = {});

inline constexpr std::size_t k_probe_window = 4096;

}  // namespace pelqo::network
