#include "reader/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace pelqo::reader {

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

void mapped_file::reset() noexcept {
  if (base_) ::munmap(base_, mapped_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  base_ = nullptr;
  mapped_ = 0;
  size_ = 0;
  released_ = 0;
}

bool mapped_file::size_unchanged() const noexcept {
  if (fd_ < 0) return size_ == 0;
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_size >= 0 && static_cast<std::size_t>(st.st_size) >= size_;
}

void mapped_file::done_before(std::size_t offset) noexcept {
  const std::size_t end = std::min(offset, size_) / page_size() * page_size();
  if (!base_ || end <= released_) return;
  // Only a hint: a failure leaves the pages resident and changes nothing else.
  ::madvise(static_cast<char*>(base_) + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

namespace {

engine_error open_failure(int err) {
  return engine_error::fixed(error_class::os_error, "Cannot open file: " + os_error_text(err));
}

}  // namespace

engine_error map_failure(int err) {
  return engine_error::fixed(error_class::os_error, "Cannot mmap file: " + os_error_text(err));
}

result<opened_file> open_bar_file(const std::string& path) {
  // The system calls need a terminated path; a NUL inside the text would
  // silently name a different file, so such a path names no file at all.
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    return engine_error::fixed(error_class::file_not_found, "File not found: " + path);
  }
  // O_NONBLOCK keeps a FIFO from blocking the open until a writer appears;
  // it does not change how a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return open_failure(errno);
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return map_failure(err);
  }
  // Linux opens a directory read-only without complaint; say what it is
  // rather than let the mapping fail with "No such device".
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return open_failure(EISDIR);
  }
  return opened_file{fd, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0};
}

result<mapped_file> mapped_file::open(std::string_view path) {
  auto opened = open_bar_file(std::string(path));
  if (!opened) return std::move(opened).error();
  mapped_file f;
  f.fd_ = opened.value().fd;
  f.size_ = opened.value().size;
  // A mapping cannot be empty: an empty file is mapped as one byte. The
  // kernel maps whole pages, so that is the length handed back to munmap.
  const std::size_t page = page_size();
  const std::size_t want = f.size_ > 0 ? f.size_ : 1;
  const std::size_t length = (want + page - 1) / page * page;
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, f.fd_, 0);
  if (base == MAP_FAILED) return map_failure(errno);
  f.base_ = base;
  f.mapped_ = length;
  return f;
}

}  // namespace pelqo::reader
