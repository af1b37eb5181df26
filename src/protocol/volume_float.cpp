#include <bit>

#include "protocol/codecs.hpp"

namespace pelqo::protocol {

namespace {
// Exact 2^k for k in [-150, 383], all normal doubles: the biased exponent
// alone, built directly (a library ldexp call per term was most of the cost).
inline double pow2(int k) noexcept {
  return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}
}  // namespace

double decode_volume_float(std::uint32_t word) noexcept {
  const int b3 = static_cast<int>(word >> 24);  // whole high byte: there is no sign bit
  const int b2 = static_cast<int>((word >> 16) & 0xFF);
  const int b1 = static_cast<int>((word >> 8) & 0xFF);
  const int b0 = static_cast<int>(word & 0xFF);
  const int e = 2 * b3;
  const double low_scale = (word & 0x800000u) ? 2.0 : 1.0;

  const double t1 = pow2(e - 127);
  double t2;
  if (b2 > 128) {
    t2 = (b2 & 0x7F) * pow2(e - 133) + 128.0 * pow2(e - 134);
  } else if (word >= 0x43000000u) {
    t2 = b2 * pow2(e - 134);
  } else {
    t2 = b2 * pow2(134 - e);  // the server's words below 128.0 reverse this exponent
  }
  const double t3 = b1 * pow2(e - 142) * low_scale;
  const double t4 = b0 * pow2(e - 150) * low_scale;
  return ((t1 + t2) + t3) + t4;
}

}  // namespace pelqo::protocol
