#include "pool/text_runs.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pool/parallel.hpp"

namespace pelqo::pool {

text_batch format_text_batch(const table::table& t, const table::text_layout& layout,
                             std::int64_t begin, std::int64_t rows,
                             std::vector<table::buffer>& runs) noexcept {
  text_batch out;
  const auto wanted = (rows - begin + k_text_run_rows - 1) / k_text_run_rows;
  out.count = static_cast<std::size_t>(std::clamp<std::int64_t>(
      wanted, 0, static_cast<std::int64_t>(runs.size())));
  std::vector<std::optional<engine_error>> failed;
  try {
    failed.resize(out.count);
  } catch (...) {
    out.error = table::out_of_memory();
    return out;
  }
  run_parallel(out.count, static_cast<unsigned>(out.count), [&](std::size_t i) noexcept {
    const std::int64_t b = begin + static_cast<std::int64_t>(i) * k_text_run_rows;
    (void)runs[i].resize(0);  // shrinking never fails
    try {
      auto done = table::append_text_rows(t, layout, b, std::min(rows, b + k_text_run_rows), runs[i]);
      if (!done) failed[i] = std::move(done).error();
    } catch (...) {
      failed[i] = table::out_of_memory();
    }
  });
  while (out.formatted < out.count && !failed[out.formatted]) ++out.formatted;
  if (out.formatted < out.count) out.error = std::move(failed[out.formatted]);
  return out;
}

int write_all(int fd, std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace pelqo::pool
