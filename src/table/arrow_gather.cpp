#include "table/arrow_gather.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace pelqo::table {

namespace {

// The column types a table can hold, found by their Arrow format strings.
constexpr column_type k_types[] = {
    column_type::u8,     column_type::u16,         column_type::u32,      column_type::i32,
    column_type::i64,    column_type::f64,         column_type::date32,   column_type::timestamp_s,
    column_type::utf8,   column_type::time32_s,    column_type::large_utf8,
};

engine_error refused(std::string text) {
  return engine_error::fixed(error_class::value_error, std::move(text));
}

bool has_nulls(const ArrowArray& a) noexcept {
  return a.null_count != 0 && a.n_buffers > 0 && a.buffers[0] != nullptr;
}

bool bit_at(const void* bits, std::int64_t i) noexcept {
  return (static_cast<const std::uint8_t*>(bits)[i >> 3] >> (i & 7) & 1) != 0;
}

// The value a null slot holds, as the table's builders write it.
void write_null_slot(column& c, std::int64_t row) noexcept {
  std::uint8_t* at = c.values.data() + static_cast<std::size_t>(row) * info(c.type).width;
  switch (c.type) {
    case column_type::date32: std::memcpy(at, &k_null_date, sizeof k_null_date); break;
    case column_type::time32_s: std::memcpy(at, &k_null_clock, sizeof k_null_clock); break;
    case column_type::timestamp_s: std::memcpy(at, &k_null_time, sizeof k_null_time); break;
    default: std::memset(at, 0, info(c.type).width); break;
  }
}

// Ranges are cut to at most this many rows, and parts of a gather hold
// about as many: enough parts for every thread in a large gather, few enough
// that a part's start costs nothing against its copy.
constexpr std::int64_t k_part_rows = std::int64_t{1} << 18;

engine_error unordered(const imported_column& wanted) {
  return refused("column '" + wanted.name + "': text offsets out of order");
}

// Whether the null slots of rows [first, first + n) of a fixed-width column
// hold what a table's do; `bits` starts at row `first`'s byte.
bool null_slots_hold_nulls(const column& c, const std::uint8_t* bits, std::size_t bit0,
                           std::size_t n) noexcept {
  const std::size_t width = info(c.type).width;
  std::uint8_t null_value[8] = {};
  switch (c.type) {
    case column_type::date32: std::memcpy(null_value, &k_null_date, 4); break;
    case column_type::time32_s: std::memcpy(null_value, &k_null_clock, 4); break;
    case column_type::timestamp_s: std::memcpy(null_value, &k_null_time, 8); break;
    default: break;
  }
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t bit = bit0 + r;
    if ((bits[bit >> 3] >> (bit & 7) & 1) == 0 &&
        std::memcmp(c.values.data() + r * width, null_value, width) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<column> lend_column(const imported_column& wanted, std::size_t index,
                                  const ArrowArray& batch, row_range r,
                                  const std::shared_ptr<const void>& keep) {
  const ArrowArray& a = *batch.children[index];
  const std::size_t width = info(wanted.type).width;
  const auto first = static_cast<std::size_t>(batch.offset + a.offset + r.start);
  const auto n = static_cast<std::size_t>(r.stop - r.start);
  const bool text = is_text(wanted.type);
  const auto* at = static_cast<const std::uint8_t*>(a.buffers[1]) + first * width;
  if (reinterpret_cast<std::uintptr_t>(at) % width != 0) return std::nullopt;
  column c;
  c.name = wanted.name;
  c.type = wanted.type;
  c.length = r.stop - r.start;
  c.values = buffer::shared(at, (text ? n + 1 : n) * width, keep);
  if (text) {
    // The offsets of the run still point into the batch's whole text, which
    // is shared from its start: the column's text begins at its first offset.
    const bool in_order = with_offsets(c, [&](const auto* off) {
      if (off[0] < 0) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (off[i + 1] < off[i]) return false;
      }
      return true;
    });
    if (!in_order) return std::nullopt;
    c.text = buffer::shared(static_cast<const std::uint8_t*>(a.buffers[2]),
                            static_cast<std::size_t>(c.offset(c.length)), keep);
  }
  if (!has_nulls(a) || n == 0) return c;
  const auto* bits = static_cast<const std::uint8_t*>(a.buffers[0]);
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < n; ++i) nulls += !bit_at(bits, static_cast<std::int64_t>(first + i));
  if (nulls == 0) return c;
  if (!text && !null_slots_hold_nulls(c, bits + first / 8, first % 8, n)) return std::nullopt;
  c.null_count = nulls;
  const std::size_t bytes = (n + 7) / 8;
  if (first % 8 == 0) {
    c.validity = buffer::shared(bits + first / 8, bytes, keep);
    return c;
  }
  if (!c.validity.allocate(bytes)) return std::nullopt;
  std::memset(c.validity.data(), 0, bytes);
  for (std::size_t i = 0; i < n; ++i) {
    if (bit_at(bits, static_cast<std::int64_t>(first + i))) {
      c.validity.data()[i >> 3] = static_cast<std::uint8_t>(c.validity.data()[i >> 3] | 1u << (i & 7));
    }
  }
  return c;
}

std::vector<row_range> join_adjacent(std::span<const row_range> ranges) {
  std::vector<row_range> out;
  for (const row_range& r : ranges) {
    if (r.start == r.stop) continue;
    if (!out.empty() && out.back().batch == r.batch && out.back().stop == r.start) {
      out.back().stop = r.stop;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

result<std::vector<imported_column>> import_schema(const ArrowSchema& schema) {
  if (std::string_view(schema.format ? schema.format : "") != "+s") {
    return refused("the Arrow data does not hold a table (its type is no struct)");
  }
  std::vector<imported_column> out;
  for (std::int64_t i = 0; i < schema.n_children; ++i) {
    const ArrowSchema& child = *schema.children[i];
    const std::string name = child.name ? child.name : "";
    const column_type* found = nullptr;
    for (const column_type& t : k_types) {
      if (std::string_view(info(t).arrow_format) == child.format) found = &t;
    }
    if (!found || child.dictionary != nullptr) {
      return refused("column '" + name + "' has the Arrow type '" + child.format +
                     "', which a pelqo.Table does not hold");
    }
    out.push_back({name, *found});
  }
  return out;
}

bool same_columns(const std::vector<imported_column>& a, const std::vector<imported_column>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].type != b[i].type) {
      return false;
    }
  }
  return true;
}

result<std::int64_t> check_ranges(std::span<const ArrowArray* const> batches,
                                  std::size_t columns, std::span<const row_range> ranges) {
  for (const ArrowArray* b : batches) {
    if (b->n_children != static_cast<std::int64_t>(columns)) {
      return refused("a record batch's column count differs from its schema's");
    }
    for (std::size_t i = 0; i < columns; ++i) {
      if (b->children[i]->length < b->length) {
        return refused("a column is shorter than its record batch");
      }
    }
  }
  std::int64_t rows = 0;
  for (const row_range& r : ranges) {
    if (r.batch < 0 || static_cast<std::size_t>(r.batch) >= batches.size() || r.start < 0 ||
        r.start > r.stop || r.stop > batches[static_cast<std::size_t>(r.batch)]->length) {
      return refused("rows " + std::to_string(r.start) + ".." + std::to_string(r.stop) +
                     " of batch " + std::to_string(r.batch) + " are not in the batches given");
    }
    rows += r.stop - r.start;
  }
  return rows;
}

result<column> gather_column(const imported_column& wanted, std::size_t index,
                             std::span<const ArrowArray* const> batches,
                             std::span<const row_range> ranges, std::int64_t rows) {
  column_gather g;
  if (auto failed = g.begin(wanted, index, batches, ranges, rows)) return std::move(*failed);
  for (std::size_t p = 0; p < g.parts(); ++p) g.fill(p);
  return std::move(g).finish();
}

std::optional<engine_error> column_gather::begin(const imported_column& wanted, std::size_t index,
                                                 std::span<const ArrowArray* const> batches,
                                                 std::span<const row_range> ranges,
                                                 std::int64_t rows) {
  wanted_ = wanted;
  index_ = index;
  batches_ = batches;
  for (const row_range& r : ranges) {
    for (std::int64_t at = r.start; at < r.stop; at += k_part_rows) {
      ranges_.push_back({r.batch, at, std::min(r.stop, at + k_part_rows)});
    }
  }
  const bool text = is_text(wanted.type);
  const bool large = wanted.type == column_type::large_utf8;
  row_at_.resize(ranges_.size() + 1);
  if (text) text_at_.resize(ranges_.size());
  std::int64_t row = 0;
  std::size_t text_bytes = 0;
  for (std::size_t k = 0; k < ranges_.size(); ++k) {
    const row_range& r = ranges_[k];
    row_at_[k] = row;
    if (text) {
      const ArrowArray& parent = *batches[static_cast<std::size_t>(r.batch)];
      const ArrowArray& a = *parent.children[index];
      const std::int64_t base = a.offset + parent.offset;
      const auto offset = [&](std::int64_t i) {
        return large ? static_cast<const std::int64_t*>(a.buffers[1])[base + i]
                     : static_cast<const std::int32_t*>(a.buffers[1])[base + i];
      };
      const std::int64_t first = offset(r.start), last = offset(r.stop);
      if (first < 0 || last < first) return unordered(wanted);
      text_at_[k] = static_cast<std::int64_t>(text_bytes);
      text_bytes += static_cast<std::size_t>(last - first);
    }
    row += r.stop - r.start;
    if (row - row_at_[part_at_.back()] >= k_part_rows) part_at_.push_back(k + 1);
  }
  row_at_.back() = row;
  if (part_at_.back() != ranges_.size()) part_at_.push_back(ranges_.size());
  unordered_.assign(parts(), 0);
  if (row != rows) return engine_error::panic("gather: the ranges' rows differ from the count");
  auto made = make_column(wanted.name, wanted.type, rows, text_bytes);
  if (!made) return std::move(made).error();
  c_ = std::move(made).value();
  // Each part writes the offsets where its rows start; the last one ends the text.
  if (text) c_.set_offset(rows, static_cast<std::int64_t>(text_bytes));
  return std::nullopt;
}

void column_gather::fill(std::size_t part) noexcept {
  const std::size_t width = info(c_.type).width;
  const bool large_in = wanted_.type == column_type::large_utf8;
  for (std::size_t k = part_at_[part]; k < part_at_[part + 1]; ++k) {
    const row_range& r = ranges_[k];
    const ArrowArray& parent = *batches_[static_cast<std::size_t>(r.batch)];
    const ArrowArray& a = *parent.children[index_];
    const std::int64_t base = a.offset + parent.offset;
    if (!is_text(c_.type)) {
      const auto* in = static_cast<const std::uint8_t*>(a.buffers[1]);
      std::memcpy(c_.values.data() + static_cast<std::size_t>(row_at_[k]) * width,
                  in + static_cast<std::size_t>(base + r.start) * width,
                  static_cast<std::size_t>(r.stop - r.start) * width);
      continue;
    }
    // The table's offsets may be wider than the batches' (their text joined).
    const auto copy = [&](const auto* off, auto* out_off) {
      using out_t = std::remove_reference_t<decltype(*out_off)>;
      const auto first = off[base + r.start];
      const auto at = static_cast<out_t>(text_at_[k]);
      bool ordered = true;
      std::int64_t row = row_at_[k];
      for (std::int64_t i = r.start; i < r.stop; ++i) {
        out_off[row++] = at + static_cast<out_t>(off[base + i] - first);
        ordered = ordered && off[base + i + 1] >= off[base + i];
      }
      if (!ordered) unordered_[part] = 1;
      const auto bytes = static_cast<std::size_t>(off[base + r.stop] - first);
      if (bytes > 0) {
        std::memcpy(c_.text.data() + at, static_cast<const std::uint8_t*>(a.buffers[2]) + first,
                    bytes);
      }
    };
    with_offsets(c_, [&](auto* out_off) {
      if (large_in) {
        copy(static_cast<const std::int64_t*>(a.buffers[1]), out_off);
      } else {
        copy(static_cast<const std::int32_t*>(a.buffers[1]), out_off);
      }
    });
  }
}

result<column> column_gather::finish() && {
  for (const std::uint8_t u : unordered_) {
    if (u) return unordered(wanted_);
  }
  column c = std::move(c_);
  bool any_nulls = false;
  for (const row_range& r : ranges_) {
    any_nulls = any_nulls ||
                has_nulls(*batches_[static_cast<std::size_t>(r.batch)]->children[index_]);
  }
  if (!any_nulls) return c;
  const std::int64_t rows = c.length;
  if (!c.validity.allocate((static_cast<std::size_t>(rows) + 7) / 8)) return out_of_memory();
  std::memset(c.validity.data(), 0, c.validity.size());
  std::uint8_t* bits = c.validity.data();
  std::int64_t row = 0;
  std::int64_t nulls = 0;
  for (const row_range& r : ranges_) {
    const ArrowArray& parent = *batches_[static_cast<std::size_t>(r.batch)];
    const ArrowArray& a = *parent.children[index_];
    const bool checked = has_nulls(a);
    const std::int64_t base = a.offset + parent.offset;
    for (std::int64_t i = r.start; i < r.stop; ++i, ++row) {
      if (!checked || bit_at(a.buffers[0], base + i)) {
        bits[row >> 3] = static_cast<std::uint8_t>(bits[row >> 3] | 1u << (row & 7));
      } else {
        ++nulls;
        if (!is_text(c.type)) write_null_slot(c, row);
      }
    }
  }
  c.null_count = nulls;
  if (nulls == 0) c.validity = buffer{};
  return c;
}

}  // namespace pelqo::table
