#include "reader/fault_guard.hpp"

#include <signal.h>

#include <cerrno>
#include <string>

namespace pelqo::reader {

namespace {

// Read by the signal handler: initial-exec TLS needs no allocation there.
__attribute__((tls_model("initial-exec"))) thread_local fault_scope* t_scope = nullptr;

struct sigaction g_previous {};

void pass_on(int sig, siginfo_t* info, void* context) {
  const struct sigaction prev = g_previous;
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  // The default action: a fault repeats when the handler returns and then
  // ends the process as it would have; a signal someone sent is raised again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGBUS, &dfl, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(sig);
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

}  // namespace

bool prepare_fault_guard() noexcept {
  struct sigaction current {};
  if (sigaction(SIGBUS, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigbus) return true;
  struct sigaction mine {};
  mine.sa_sigaction = on_sigbus;
  // SA_NODEFER: leaving the handler by siglongjmp (which restores no mask)
  // must not leave SIGBUS blocked.
  mine.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&mine.sa_mask);
  g_previous = current;
  return sigaction(SIGBUS, &mine, nullptr) == 0;
}

void arm_fault_scope(fault_scope* scope) noexcept { t_scope = scope; }

engine_error file_shrank_error() {
  return engine_error::fixed(error_class::os_error, "Cannot read file: " + os_error_text(EIO));
}

}  // namespace pelqo::reader
