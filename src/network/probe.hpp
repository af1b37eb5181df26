// The latency probe: a bare TCP connect to each server, all at once, one
// operating-system thread per server. Nothing is sent or received.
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

// Probes "ip:port" on the calling thread: whole milliseconds from just before
// the address is parsed until the connection is up, or k_latency_failed when
// the text is no numeric address or the connect fails or takes too long.
probe_result probe_server(const std::string& ip, std::uint16_t port);

// Probes every server on its own thread, all started before the first is
// joined, and returns the outcomes ascending by latency, ties in input order.
// A thread that cannot be started is a panic ("failed to spawn thread: ...");
// the threads already running are left to finish on their own.
result<std::vector<probe_result>> probe_servers(
    std::span<const std::pair<std::string, std::uint16_t>> servers);

}  // namespace pelqo::net
