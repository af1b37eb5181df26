// A whole file mapped read-only and shared; unmapped and closed exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace pelqo::reader {

// The system page size, asked for once per process.
std::size_t page_size() noexcept;

// A bar file opened for reading, the way every reader opens one: its
// descriptor (the caller closes it) and its size. Failures, with nothing
// left open:
//   "File not found: {path}"  (FileNotFoundError) when the path cannot be stat'ed
//                             (a NUL inside the text names no file),
//   "Cannot open file: {os error}" when it cannot be opened or is a directory,
//   "Cannot mmap file: {os error}" when its size cannot be read.
struct opened_file {
  int fd = -1;
  std::size_t size = 0;
};
result<opened_file> open_bar_file(const std::string& path);

// "Cannot mmap file: {os error}", the failure of the mapping step.
engine_error map_failure(int err);

class mapped_file {
 public:
  mapped_file() noexcept = default;
  mapped_file(mapped_file&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)),
        base_(std::exchange(o.base_, nullptr)),
        mapped_(std::exchange(o.mapped_, 0)),
        size_(std::exchange(o.size_, 0)),
        released_(std::exchange(o.released_, 0)) {}
  mapped_file& operator=(mapped_file&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
      base_ = std::exchange(o.base_, nullptr);
      mapped_ = std::exchange(o.mapped_, 0);
      size_ = std::exchange(o.size_, 0);
      released_ = std::exchange(o.released_, 0);
    }
    return *this;
  }
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  ~mapped_file() { reset(); }

  // stat, open, fstat, mmap. Failures, each with the file closed again:
  //   "File not found: {path}"  (FileNotFoundError) when the path cannot be stat'ed,
  //   "Cannot open file: {os error}" when it cannot be opened or is a directory,
  //   "Cannot mmap file: {os error}" when its size cannot be read or it cannot be mapped.
  static result<mapped_file> open(std::string_view path);

  const std::uint8_t* data() const noexcept { return static_cast<const std::uint8_t*>(base_); }
  // The file's size; an empty file is mapped as one byte but reads as 0 bytes.
  std::size_t size() const noexcept { return size_; }

  // Whether the file still holds at least size() bytes. A walk over the
  // mapping is whole only if so, checked after its last read: a file cut
  // inside its last page reads as zeros there, without any fault.
  bool size_unchanged() const noexcept;

  // Tells the kernel that the bytes before `offset` will not be read again,
  // so a single forward walk keeps only the pages ahead of it resident. The
  // mapping stays valid: a later read would fault the page back in.
  void done_before(std::size_t offset) noexcept;

 private:
  void reset() noexcept;

  int fd_ = -1;
  void* base_ = nullptr;
  std::size_t mapped_ = 0;  // length passed to mmap, rounded to whole pages
  std::size_t size_ = 0;
  std::size_t released_ = 0;  // pages below this offset were handed back
};

}  // namespace pelqo::reader
