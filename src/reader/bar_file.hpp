// What the daily and minute files share: headerless 32-byte records and the
// scaling of their integer fields.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace pelqo::reader {

inline constexpr std::size_t k_bar_record_size = 32;

// Whole records in a file of `size` bytes; a truncated last record is ignored.
constexpr std::size_t bar_record_count(std::size_t size) noexcept { return size / k_bar_record_size; }

// A caller's scaling coefficient for the daily file's integer fields. One
// whose reciprocal is a whole number k (0.01, 0.001, 1.0) divides by k: the
// quotient is the correctly rounded double of the decimal value, so 1045
// with 0.01 is 10.45, where the product would be 10.450000000000001 (0.01 has
// no exact double). Any other coefficient multiplies. The choice is made
// once per read, not per value.
class coefficient {
 public:
  explicit coefficient(double c) noexcept : c_(c), k_(1.0 / c) {
    // Whole and at most 2^53 (past it not every whole number is a double),
    // and c is the double nearest 1/k, so that nothing but the rounding of
    // the decimal value changes.
    const double magnitude = std::fabs(k_);
    divide_ = std::isfinite(k_) && magnitude >= 1.0 && magnitude <= 9007199254740992.0 &&
              std::trunc(k_) == k_ && 1.0 / k_ == c;
  }
  double apply(double stored) const noexcept { return divide_ ? stored / k_ : stored * c_; }

 private:
  double c_;
  double k_;
  bool divide_ = false;
};

// A stored integer in units of `c`, as a value in plain units. Every scaled
// field of every file record goes through here.
inline double scale_value(double stored, const coefficient& c) noexcept { return c.apply(stored); }

}  // namespace pelqo::reader
