// Downloads on many connections: native worker threads, each driving one
// connection of a pool, take jobs (a security's pages of bars, a batch of
// quotes, ...) from a shared queue. No Python anywhere: the waiting thread
// polls a run in slices with the interpreter lock released, and wraps the
// results once at the end.
//
// A connection opens when a worker first needs it and is kept for the next
// job and the next run. A request that fails (reset, timed out, cut short,
// undecodable, fewer records than the answer announces) closes its
// connection, which is never used again, and is retried on a fresh
// connection to the next server, up to `retries` times with a short
// back-off. A connect that fails has sent nothing: it marks its server down
// for a while and the request moves to a server that may answer without
// spending a retry; only when every server is down does it count. A request
// that times out marks its server down too (the retry counts). Servers
// that have answered are preferred. Cancelling a run stops every worker at
// once: the connections that were mid-request are closed, the idle ones
// kept. A forked child's copy of a pool holds no connection: the parent's
// sockets are closed there without a shutdown, which would end them for the
// parent too.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "network/socket_fd.hpp"
#include "base/result.hpp"

namespace pelqo::pool {

struct server_address {
  std::string ip;  // numeric, an IPv6 address in brackets
  std::uint16_t port = 0;
};

// The requests of one unit of work, one at a time: a job hands out the
// packet of its next request and takes the answer's body before it is asked
// for the next packet. A job never sees a failed request: the pool retries
// the same packet.
//
// accept() returns true when it kept the answer, false when the answer is
// incomplete (it decoded to fewer records than it announces), which the
// pool retries like a failed request; the job keeps nothing of it.
class download_job {
 public:
  virtual ~download_job() = default;
  // The packet of the next request, or an empty span when the job is done.
  virtual std::span<const std::uint8_t> next_packet() noexcept = 0;
  // The inflated body that answered the last packet. An error (out of
  // memory) fails the job without a retry.
  virtual result<bool> accept(std::span<const std::uint8_t> body) noexcept = 0;
  // The securities the job covers, for progress.
  virtual std::size_t weight() const noexcept { return 1; }
  // How often a failed request of this job is asked again, given the pool's
  // setting.
  virtual unsigned retries(unsigned usual) const noexcept { return usual; }
};

enum class job_state : std::uint8_t { pending, done, failed, cancelled };

struct job_outcome {
  job_state state = job_state::pending;
  std::string error;  // the last failure's text, for a failed job
};

// One connection of the pool with the server it talks to. `mutex` guards
// `fd`, which a worker takes out while it uses the connection.
struct connection_slot {
  std::mutex mutex;
  network::socket_fd fd;
  std::size_t server = 0;
};

// What the workers of every run have learnt of one server: whether it has
// answered, and until when it is down after connects that failed.
struct server_health {
  std::atomic<bool> answered{false};
  std::atomic<std::int64_t> down_until{0};  // steady-clock nanoseconds
  std::atomic<unsigned> refused{0};         // connects failed in a row
};

// A server as a pool takes it: a numeric address ("a.b.c.d", "[v6]"), never
// a host name. ValueError "Invalid address '...'" otherwise.
status check_server(const server_address& server);

class download_run;

// The most connections one pool opens and the most retries of a request.
inline constexpr std::size_t k_max_connections = 1024;
inline constexpr unsigned k_max_retries = 100;

class connection_pool {
 public:
  // `connections` slots (at least 1), slot i starting on server i modulo the
  // number of servers. Nothing is opened yet.
  connection_pool(std::vector<server_address> servers, std::size_t connections,
                  unsigned retries);
  ~connection_pool();
  connection_pool(const connection_pool&) = delete;
  connection_pool& operator=(const connection_pool&) = delete;

  // Connections open now (none in a forked child, until it opens its own).
  std::size_t open_connections() const noexcept;
  std::size_t size() const noexcept { return slots_.size(); }
  const std::vector<server_address>& servers() const noexcept { return servers_; }
  unsigned retries() const noexcept { return retries_; }

  // Closes every connection. Only between runs.
  void close() noexcept;
  // True in a forked child until its first run or close: the connections
  // and any call in progress are the parent's.
  bool inherited() const noexcept;

 private:
  friend class download_run;
  // In a forked child, lets go of the connections inherited from the parent
  // (closed, never shut down); a slot a parent's thread held is left alone.
  void leave_inherited() noexcept;

  std::vector<server_address> servers_;
  std::vector<std::unique_ptr<connection_slot>> slots_;
  std::unique_ptr<server_health[]> health_;
  unsigned retries_;
  pid_t process_;  // the process whose connections the slots hold
};

// One pass over a list of jobs. The jobs and the pool must outlive it.
class download_run {
 public:
  // Starts up to pool.size() workers (never more than there are jobs). A
  // worker that cannot be started only means fewer workers; when none can,
  // the error is a panic.
  static result<std::unique_ptr<download_run>> start(connection_pool& pool,
                                                     std::span<download_job* const> jobs);
  ~download_run();  // cancels and joins

  // Waits up to `slice` for every job to end; true once they all have.
  bool wait(std::chrono::milliseconds slice) noexcept;
  // The weight of the jobs ended so far (done or failed).
  std::size_t ended() const noexcept { return ended_.load(std::memory_order_acquire); }
  // Stops the workers: no job is started any more, a back-off ends, a
  // request in flight fails at once and its connection is closed. Returns
  // without waiting; join() waits.
  void cancel() noexcept;
  void join() noexcept;

  // The state of every job, in the order given; read after join().
  const std::vector<job_outcome>& outcomes() const noexcept { return outcomes_; }

 private:
  download_run(connection_pool& pool, std::span<download_job* const> jobs);
  void work(std::size_t worker) noexcept;
  void run_job(connection_slot& slot, std::size_t index) noexcept;
  // Points the slot at the next server that may answer, preferring servers
  // that have answered; false when every server is down (the slot then
  // points at the one that comes up first).
  bool move_on(connection_slot& slot) noexcept;
  bool is_down(std::size_t server) const noexcept;
  void mark_down(std::size_t server) noexcept;
  void mark_answered(std::size_t server) noexcept;
  // Sleeps for a back-off unless cancelled first; false when cancelled.
  bool back_off(unsigned attempt) noexcept;
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  connection_pool& pool_;
  std::span<download_job* const> jobs_;
  std::vector<job_outcome> outcomes_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> ended_{0};
  std::atomic<std::size_t> running_{0};
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  int cancel_fd_ = -1;  // an eventfd, readable once cancelled: network waits watch it
};

}  // namespace pelqo::pool
