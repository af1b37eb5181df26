#include "reader/fault_guard.hpp"

#include <signal.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace pelqo::reader {

namespace {

// Read by the signal handler: initial-exec TLS needs no allocation there.
__attribute__((tls_model("initial-exec"))) thread_local fault_scope* t_scope = nullptr;
// Set while this thread runs the handler: a chain of handlers that leads
// back here ends in the default action instead of going round.
__attribute__((tls_model("initial-exec"))) thread_local bool t_in_handler = false;

std::mutex g_lock;         // guards the two below; never taken in the handler
std::size_t g_inside = 0;  // threads inside guarded_reads
struct sigaction g_previous {};  // the handler ours replaced; read by the handler

void default_action(int sig, const siginfo_t* info) {
  // A fault repeats when the handler returns and then ends the process as
  // it would have; a signal someone sent is raised again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGBUS, &dfl, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

bool is_ours(const struct sigaction& a);

void pass_on(int sig, siginfo_t* info, void* context) {
  const struct sigaction prev = g_previous;
  if (t_in_handler || is_ours(prev)) {
    default_action(sig, info);
    return;
  }
  t_in_handler = true;
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  } else {
    default_action(sig, info);
  }
  t_in_handler = false;
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  fault_scope* scope = t_scope;
  if (scope && info) {
    const auto* at = static_cast<const std::uint8_t*>(info->si_addr);
    if (at >= scope->begin && at < scope->end) {
      t_scope = nullptr;
      siglongjmp(scope->resume, 1);
    }
  }
  pass_on(sig, info, context);
}

bool is_ours(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == on_sigbus;
}

}  // namespace

bool enter_fault_guard() noexcept {
  const std::lock_guard<std::mutex> hold(g_lock);
  if (g_inside > 0) {
    ++g_inside;
    return true;
  }
  struct sigaction mine {};
  mine.sa_sigaction = on_sigbus;
  // SA_NODEFER: leaving the handler by siglongjmp (which restores no mask)
  // must not leave SIGBUS blocked.
  mine.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&mine.sa_mask);
  struct sigaction replaced {};
  if (sigaction(SIGBUS, &mine, &replaced) != 0) return false;
  // Ours can only be there already if a restore was refused; what it
  // replaced then is still the one to pass on to.
  if (!is_ours(replaced)) g_previous = replaced;
  ++g_inside;
  return true;
}

void leave_fault_guard() noexcept {
  const std::lock_guard<std::mutex> hold(g_lock);
  if (g_inside == 0 || --g_inside > 0) return;
  struct sigaction current {};
  if (sigaction(SIGBUS, nullptr, &current) == 0 && is_ours(current)) {
    sigaction(SIGBUS, &g_previous, nullptr);
  }
}

void arm_fault_scope(fault_scope* scope) noexcept { t_scope = scope; }

engine_error file_shrank_error() {
  return engine_error::fixed(error_class::os_error, "Cannot read file: " + os_error_text(EIO));
}

}  // namespace pelqo::reader
