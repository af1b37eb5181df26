// A read position over a byte span; every read is bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace pelqo::base {

using bytes_view = std::span<const std::uint8_t>;

// Little-endian loads at an offset the caller has already proved in bounds.
inline std::uint16_t load_u16le_unchecked(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32le_unchecked(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline float load_f32le_unchecked(const std::uint8_t* p) noexcept {
  const std::uint32_t w = load_u32le_unchecked(p);
  float f;
  std::memcpy(&f, &w, sizeof f);
  return f;
}

class byte_cursor {
 public:
  explicit byte_cursor(bytes_view data, std::size_t pos = 0) noexcept
      : data_(data), pos_(pos <= data.size() ? pos : data.size()) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t size() const noexcept { return data_.size(); }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  bool has(std::size_t n) const noexcept { return n <= remaining(); }
  bytes_view data() const noexcept { return data_; }
  const std::uint8_t* here() const noexcept { return data_.data() + pos_; }

  // Moves to `pos`, clamped to the end.
  void seek(std::size_t pos) noexcept { pos_ = pos <= data_.size() ? pos : data_.size(); }
  // Skips n bytes if they are all there; otherwise leaves the position and returns false.
  bool skip(std::size_t n) noexcept {
    if (!has(n)) return false;
    pos_ += n;
    return true;
  }

  std::optional<std::uint16_t> read_u16le() noexcept {
    if (!has(2)) return std::nullopt;
    const auto v = load_u16le_unchecked(here());
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> read_u32le() noexcept {
    if (!has(4)) return std::nullopt;
    const auto v = load_u32le_unchecked(here());
    pos_ += 4;
    return v;
  }
 private:
  bytes_view data_;
  std::size_t pos_;
};

}  // namespace pelqo::base
