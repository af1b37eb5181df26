// Reads from a file mapping that survive the file shrinking underneath it.
//
// Another process may truncate a bar file while we walk its mapping; a touch
// of a page past the new end then raises SIGBUS, which would end the
// interpreter. Reads done through guarded_reads instead report false, and the
// walk ends with an error. The guard's handler is this process's SIGBUS
// handler only while some thread is inside guarded_reads; the handler that
// was there before comes back when the last one leaves, so a bus error
// elsewhere meets exactly the handlers it would meet without us. The guard
// costs one sigsetjmp (no signal mask saved) and, on the first and the last
// thread in, a sigaction each, per guarded block.
#pragma once

#include <setjmp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/result.hpp"

namespace pelqo::reader {

struct fault_scope {
  sigjmp_buf resume;
  const std::uint8_t* begin;
  const std::uint8_t* end;
};

// Installs the guard's SIGBUS handler for the first thread in, keeping the
// handler it replaces; false when it cannot be installed.
bool enter_fault_guard() noexcept;
// The last thread out puts the replaced handler back (unless someone has
// replaced ours meanwhile: theirs stays).
void leave_fault_guard() noexcept;

// Marks this thread as reading [begin, end) under `scope`, or nothing.
void arm_fault_scope(fault_scope* scope) noexcept;

// "Cannot read file: Input/output error (os error 5)": the file changed size
// while it was read (a mapped read past a file's end is a bus error).
engine_error file_shrank_error();

// Runs reads() (plain loads from the mapping: no allocation, no lock, no
// Python) and returns true, or false if one of them touched a page of
// [base, base + length) that the file no longer backs (or the guard could not
// be installed).
template <class Reads>
bool guarded_reads(const std::uint8_t* base, std::size_t length, Reads&& reads) noexcept {
  if (!enter_fault_guard()) return false;
  fault_scope scope;
  scope.begin = base;
  scope.end = base + length;
  bool whole = false;
  if (sigsetjmp(scope.resume, 0) == 0) {
    arm_fault_scope(&scope);
    // Keeps the compiler from moving the loads out of the armed stretch.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    reads();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    arm_fault_scope(nullptr);
    whole = true;
  }  // else the handler disarmed the scope and jumped back here
  leave_fault_guard();
  return whole;
}

}  // namespace pelqo::reader
