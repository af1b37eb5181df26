// An owned run of bytes whose size is fixed when it is made, left unset: a
// buffer that a read or an inflate fills right away is not zeroed first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace pelqo::base {

class byte_buffer {
 public:
  byte_buffer() noexcept = default;
  explicit byte_buffer(std::size_t n) : bytes_(n > 0 ? new std::uint8_t[n] : nullptr), size_(n) {}
  // A copy of [first, last).
  byte_buffer(const std::uint8_t* first, const std::uint8_t* last)
      : byte_buffer(static_cast<std::size_t>(last - first)) {
    std::copy(first, last, bytes_.get());
  }

  // Moved from, a buffer is empty. Bodies are moved, never copied.
  byte_buffer(byte_buffer&& other) noexcept
      : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  byte_buffer& operator=(byte_buffer&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::uint8_t* data() noexcept { return bytes_.get(); }
  const std::uint8_t* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t* begin() noexcept { return data(); }
  std::uint8_t* end() noexcept { return data() + size_; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

  friend bool operator==(const byte_buffer& a, const byte_buffer& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace pelqo::base
