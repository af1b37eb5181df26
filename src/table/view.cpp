#include "table/view.hpp"

#include <cstring>

namespace pelqo::table {

namespace {

// A text column's offsets of the run still point into the whole text, so
// its text is shared whole; readers take offsets[0] as where the run's text
// starts (Arrow allows a first offset above 0).
bool share_column(const std::shared_ptr<const void>& keep, const column& c, std::int64_t begin,
                  std::int64_t count, column& out) {
  const std::size_t width = info(c.type).width;
  const auto b = static_cast<std::size_t>(begin);
  const auto n = static_cast<std::size_t>(count);
  const std::size_t slots = is_text(c.type) ? n + 1 : n;
  out.name = c.name;
  out.type = c.type;
  out.length = count;
  out.values = buffer::shared(c.values.data() + b * width, slots * width, keep);
  if (is_text(c.type)) out.text = buffer::shared(c.text.data(), c.text.size(), keep);
  if (c.null_count == 0) return true;
  if (b == 0 && n == static_cast<std::size_t>(c.length)) {
    out.null_count = c.null_count;
    out.validity = buffer::shared(c.validity.data(), validity_bytes(c), keep);
    return true;
  }
  std::int64_t nulls = 0;
  for (std::size_t r = 0; r < n; ++r) nulls += !c.is_valid(static_cast<std::int64_t>(b + r));
  out.null_count = nulls;
  if (nulls == 0) return true;
  const std::size_t bytes = (n + 7) / 8;
  if (b % 8 == 0) {
    out.validity = buffer::shared(c.validity.data() + b / 8, bytes, keep);
    return true;
  }
  if (!out.validity.allocate(bytes)) return false;
  std::uint8_t* bits = out.validity.data();
  std::memset(bits, 0, bytes);
  for (std::size_t r = 0; r < n; ++r) {
    if (c.is_valid(static_cast<std::int64_t>(b + r))) bits[r >> 3] |= static_cast<std::uint8_t>(1u << (r & 7));
  }
  return true;
}

}  // namespace

result<table> share_rows(const std::shared_ptr<const table>& t,
                         std::span<const std::size_t> columns, std::int64_t begin,
                         std::int64_t count) {
  table out;
  out.rows = count;
  out.columns.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!share_column(t, t->columns[columns[i]], begin, count, out.columns[i])) {
      return out_of_memory();
    }
  }
  return out;
}

}  // namespace pelqo::table
