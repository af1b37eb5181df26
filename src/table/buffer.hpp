// Raw column storage: malloc'd bytes, move-only, grown by doubling, or a
// read-only view of bytes another owner keeps alive (a column passed through
// unchanged from one table to the next). No function here throws; a failed
// allocation is a false return.
#pragma once

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace pelqo::table {

// Columns of many megabytes are filled once from end to end: on 2 MiB pages
// that costs one page fault per 2 MiB instead of one per 4 KiB, which is most
// of the time a first write into fresh memory takes.
inline constexpr std::size_t k_huge_page = std::size_t{2} << 20;

inline void* large_alloc(std::size_t bytes) noexcept {
  if (bytes < 2 * k_huge_page) return std::malloc(bytes);
  const std::size_t rounded = (bytes + k_huge_page - 1) / k_huge_page * k_huge_page;
  void* p = std::aligned_alloc(k_huge_page, rounded);
  // Only a hint; without it the memory is the same, on small pages.
  if (p) ::madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

// Hands the pages of freed heap memory back to the system. glibc keeps
// what a thread frees in that thread's arena for its next allocations: a
// join of many small parts into one large table would otherwise hold the
// parts' pages beside the table.
inline void return_freed_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}
// How many freed bytes a long join lets pile up before handing them back.
inline constexpr std::size_t k_return_freed_every = std::size_t{16} << 20;

class buffer {
 public:
  buffer() noexcept = default;
  buffer(buffer&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        keep_(std::move(o.keep_)) {}
  buffer& operator=(buffer&& o) noexcept {
    if (this != &o) {
      drop();
      p_ = std::exchange(o.p_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
      keep_ = std::move(o.keep_);
    }
    return *this;
  }
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;
  ~buffer() { drop(); }

  // The `bytes` bytes at `p`, owned by `keep`, which this buffer holds until
  // it goes; nobody writes them.
  static buffer shared(const std::uint8_t* p, std::size_t bytes,
                       std::shared_ptr<const void> keep) noexcept {
    buffer b;
    b.p_ = const_cast<std::uint8_t*>(p);
    b.size_ = b.capacity_ = bytes;
    b.keep_ = std::move(keep);
    return b;
  }
  // A view of the same bytes as `o`, kept alive by `keep` (the owner of `o`).
  static buffer shared(const buffer& o, std::shared_ptr<const void> keep) noexcept {
    return o.keep_ ? shared(o.p_, o.size_, o.keep_) : shared(o.p_, o.size_, std::move(keep));
  }

  // Exactly `bytes` bytes, contents unset (a final size known up front).
  [[nodiscard]] bool allocate(std::size_t bytes) noexcept {
    drop();
    size_ = capacity_ = 0;
    if (bytes == 0) return true;
    p_ = static_cast<std::uint8_t*>(large_alloc(bytes));
    if (!p_) return false;
    size_ = capacity_ = bytes;
    return true;
  }
  // Sets the size to `bytes`, keeping the contents; the capacity at least
  // doubles when it has to grow, so appending one value at a time is
  // amortised constant.
  [[nodiscard]] bool resize(std::size_t bytes) noexcept {
    if (keep_ && !own_copy()) return false;
    if (bytes > capacity_) {
      std::size_t cap = capacity_ < 64 ? 64 : capacity_;
      while (cap < bytes) cap = cap > (SIZE_MAX >> 1) ? bytes : cap * 2;
      auto* q = static_cast<std::uint8_t*>(std::realloc(p_, cap));
      if (!q) return false;
      p_ = q;
      capacity_ = cap;
    }
    size_ = bytes;
    return true;
  }
  // Hands the capacity beyond the size back (once a growing column is done).
  void shrink_to_fit() noexcept {
    if (capacity_ == size_ || !p_ || keep_) return;
    if (size_ == 0) {
      std::free(std::exchange(p_, nullptr));
      capacity_ = 0;
      return;
    }
    if (auto* q = static_cast<std::uint8_t*>(std::realloc(p_, size_))) {
      p_ = q;
      capacity_ = size_;
    }
  }

  std::uint8_t* data() noexcept { return p_; }
  const std::uint8_t* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  template <class T>
  T* as() noexcept {
    return reinterpret_cast<T*>(p_);
  }
  template <class T>
  const T* as() const noexcept {
    return reinterpret_cast<const T*>(p_);
  }

 private:
  void drop() noexcept {
    if (keep_) {
      keep_.reset();
      p_ = nullptr;
    } else {
      std::free(std::exchange(p_, nullptr));
    }
  }
  // Turns a shared view into bytes of its own before they change.
  bool own_copy() noexcept {
    auto* q = static_cast<std::uint8_t*>(std::malloc(size_ > 0 ? size_ : 1));
    if (!q) return false;
    if (size_ > 0) std::memcpy(q, p_, size_);
    keep_.reset();
    p_ = q;
    capacity_ = size_;
    return true;
  }

  std::uint8_t* p_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::shared_ptr<const void> keep_;  // set for a view of bytes owned elsewhere
};

}  // namespace pelqo::table
