#include "base/result.hpp"

#include <cstring>

namespace pelqo::base {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text;
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

}  // namespace pelqo::base
