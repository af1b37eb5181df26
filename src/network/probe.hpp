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

#include "protocol/result.hpp"

namespace pelqo::net {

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
// k_probe_window connects (fewer when the descriptor limit is low) are in
// flight; the next starts as soon as one ends. A helper thread that cannot
// start leaves its share to the calling thread. Fails only when an epoll set
// cannot be made.
result<std::vector<probe_result>> probe_servers(
    std::span<const std::pair<std::string, std::uint16_t>> servers);

inline constexpr std::size_t k_probe_window = 4096;

}  // namespace pelqo::net
