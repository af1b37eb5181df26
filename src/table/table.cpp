#include "table/table.hpp"

#include <cerrno>
#include <type_traits>

#include "protocol/codecs.hpp"
#include "text/decode.hpp"
#include "table/calendar.hpp"

namespace pelqo::table {

std::ptrdiff_t table::find(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

bool text_is_sound(const column& c) noexcept {
  const auto n = static_cast<std::size_t>(c.length);
  if (c.values.size() < (n + 1) * info(c.type).width) return false;
  return with_offsets(c, [&](const auto* off) {
    if (off[0] < 0 || off[n] < 0 || static_cast<std::size_t>(off[n]) > c.text.size()) return false;
    for (std::size_t r = 0; r < n; ++r) {
      if (off[r] > off[r + 1]) return false;
    }
    // The whole text is well-formed and each value starts on a character, so
    // each value is well-formed too.
    const std::uint8_t* text = c.text.data();
    const auto begin = static_cast<std::size_t>(off[0]);
    const auto size = static_cast<std::size_t>(off[n]);
    if (!text::is_utf8(text + begin, size - begin)) return false;
    for (std::size_t r = 0; r < n; ++r) {
      const auto at = static_cast<std::size_t>(off[r]);
      if (at < size && (text[at] & 0xC0) == 0x80) return false;
    }
    return true;
  });
}

std::size_t values_bytes(const column& c) noexcept {
  const auto n = static_cast<std::size_t>(c.length);
  return (is_text(c.type) ? n + 1 : n) * info(c.type).width;
}

std::size_t text_bytes(const column& c) noexcept {
  if (!is_text(c.type)) return 0;
  return static_cast<std::size_t>(c.offset(c.length) - c.offset(0));
}

std::size_t text_begin(const column& c) noexcept {
  return is_text(c.type) ? static_cast<std::size_t>(c.offset(0)) : 0;
}

std::size_t validity_bytes(const column& c) noexcept {
  return c.null_count > 0 ? (static_cast<std::size_t>(c.length) + 7) / 8 : 0;
}

std::int64_t count_nulls(const column& c) noexcept {
  if (c.validity.empty()) return 0;
  std::int64_t nulls = 0;
  for (std::int64_t r = 0; r < c.length; ++r) nulls += !c.is_valid(r);
  return nulls;
}

engine_error out_of_memory() { return engine_error::os(ENOMEM); }

result<column> make_column(std::string_view name, column_type type, std::int64_t length,
                           std::size_t text_bytes) {
  column c;
  c.name = std::string(name);
  c.type = text_type_for(type, text_bytes);
  c.length = length;
  const auto n = static_cast<std::size_t>(length);
  const bool text = is_text(type);
  const std::size_t slots = text ? n + 1 : n;
  if (!c.values.allocate(slots * info(c.type).width)) return out_of_memory();
  if (text && !c.text.allocate(text_bytes)) return out_of_memory();
  return c;
}

bool mark_null_slots(column& c, std::int64_t nulls) noexcept {
  const auto n = static_cast<std::size_t>(c.length);
  if (nulls == 0) return true;
  c.null_count = nulls;
  if (!c.validity.allocate((n + 7) / 8)) return false;
  std::memset(c.validity.data(), 0, c.validity.size());
  std::uint8_t* bits = c.validity.data();
  for (std::size_t i = 0; i < n; ++i) {
    const bool valid = c.type == column_type::timestamp_s
                           ? c.values_as<std::int64_t>()[i] != k_null_time
                           : c.values_as<std::int32_t>()[i] != k_null_date;
    bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | (valid ? 1u << (i & 7) : 0u));
  }
  return true;
}

column_builder::column_builder(std::string_view name, column_type type) {
  col_.name = std::string(name);
  col_.type = type;
  if (is_text(type)) {
    // The offsets start at 0 for an empty column too.
    if (col_.values.resize(info(type).width)) {
      col_.set_offset(0, 0);
    } else {
      failed_ = true;
    }
  }
}

bool column_builder::grow() noexcept {
  if (failed_) return false;
  const std::size_t width = info(col_.type).width;
  const std::size_t slots = static_cast<std::size_t>(col_.length) + 1 +
                            (is_text(col_.type) ? 1 : 0);
  if (!col_.values.resize(slots * width) || !set_valid_bit(true)) {
    failed_ = true;
    return false;
  }
  return true;
}

// Keeps the bitmap in step with the rows once a null has been seen; before
// that there is none.
bool column_builder::set_valid_bit(bool valid) noexcept {
  const auto row = static_cast<std::size_t>(col_.length);
  if (valid && col_.validity.empty()) return true;
  if (col_.validity.empty()) {
    // The first null: every earlier row holds a value.
    if (!col_.validity.resize(row / 8 + 1)) return false;
    std::memset(col_.validity.data(), 0xFF, col_.validity.size());
  } else if (!col_.validity.resize(row / 8 + 1)) {
    return false;
  } else if (row % 8 == 0) {
    col_.validity.data()[row / 8] = 0;
  }
  std::uint8_t& byte = col_.validity.data()[row / 8];
  const auto bit = static_cast<std::uint8_t>(1u << (row % 8));
  byte = static_cast<std::uint8_t>(valid ? byte | bit : byte & ~bit);
  return true;
}

// Moves the offsets to 64 bits once the text passes what 32 bits reach.
bool column_builder::widen_offsets(std::size_t text_bytes) noexcept {
  if (text_type_for(col_.type, text_bytes) == col_.type) return true;
  const auto n = static_cast<std::size_t>(col_.length) + 1;
  buffer wide;
  if (!wide.allocate(n * sizeof(std::int64_t))) return false;
  const auto* from = col_.values.as<std::int32_t>();
  for (std::size_t i = 0; i < n; ++i) wide.as<std::int64_t>()[i] = from[i];
  col_.values = std::move(wide);
  col_.type = column_type::large_utf8;
  return true;
}

void column_builder::push_text(std::string_view s) noexcept {
  if (failed_) return;
  const std::size_t used = col_.text.size();
  if (!widen_offsets(used + s.size()) || !col_.text.resize(used + s.size()) || !grow()) {
    failed_ = true;
    return;
  }
  if (!s.empty()) std::memcpy(col_.text.data() + used, s.data(), s.size());
  col_.set_offset(col_.length + 1, static_cast<std::int64_t>(used + s.size()));
  ++col_.length;
}

void column_builder::push_null() noexcept {
  if (failed_) return;
  switch (col_.type) {
    case column_type::utf8:
    case column_type::large_utf8: push_text({}); break;
    case column_type::date32: push(k_null_date); break;
    case column_type::timestamp_s: push(k_null_time); break;
    case column_type::time32_s: push(k_null_clock); break;
    case column_type::u8: push(std::uint8_t{0}); break;
    case column_type::u16: push(std::uint16_t{0}); break;
    case column_type::u32: push(std::uint32_t{0}); break;
    case column_type::i32: push(std::int32_t{0}); break;
    case column_type::i64: push(std::int64_t{0}); break;
    case column_type::f64: push(0.0); break;
  }
  if (failed_) return;
  col_.length -= 1;
  if (!set_valid_bit(false)) {
    failed_ = true;
    return;
  }
  col_.length += 1;
  col_.null_count += 1;
}

result<column> column_builder::finish() && {
  if (failed_) return out_of_memory();
  if (!col_.validity.empty()) {
    // Shrinking never allocates.
    (void)col_.validity.resize((static_cast<std::size_t>(col_.length) + 7) / 8);
  }
  col_.values.shrink_to_fit();
  col_.text.shrink_to_fit();
  col_.validity.shrink_to_fit();
  return std::move(col_);
}

table_builder::table_builder(std::span<const column_spec> schema) {
  cols_.reserve(schema.size());
  for (const auto& s : schema) cols_.emplace_back(s.name, s.type);
}

result<table> table_builder::finish() && {
  table t;
  t.rows = cols_.empty() ? 0 : cols_[0].length();
  for (auto& b : cols_) {
    if (b.length() != t.rows) {
      return engine_error::panic("table columns of unequal length");
    }
    auto c = std::move(b).finish();
    if (!c) return std::move(c).error();
    t.columns.push_back(std::move(c).value());
  }
  return t;
}

namespace {

bool append_column(column& out, std::int64_t at, const column& part) {
  const std::size_t width = info(out.type).width;
  const auto n = static_cast<std::size_t>(part.length);
  if (is_text(out.type)) {
    // A part that shares a run of another table's rows starts its text at
    // its first offset.
    const std::int64_t first = part.offset(0);
    const std::int64_t last = part.offset(part.length);
    const std::int64_t base = out.offset(at) - first;
    with_offsets(out, [&](auto* off) {
      using offset_t = std::remove_reference_t<decltype(*off)>;
      with_offsets(part, [&](const auto* src) {
        for (std::size_t i = 1; i <= n; ++i) {
          off[static_cast<std::size_t>(at) + i] = static_cast<offset_t>(base + src[i]);
        }
      });
    });
    if (last > first) {
      std::memcpy(out.text.data() + out.offset(at), part.text.data() + first,
                  static_cast<std::size_t>(last - first));
    }
  } else if (n > 0) {
    std::memcpy(out.values.data() + static_cast<std::size_t>(at) * width, part.values.data(),
                n * width);
  }
  if (out.validity.empty()) return true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = static_cast<std::size_t>(at) + i;
    if (!part.is_valid(static_cast<std::int64_t>(i))) {
      out.validity.data()[row >> 3] =
          static_cast<std::uint8_t>(out.validity.data()[row >> 3] & ~(1u << (row & 7)));
    }
  }
  return true;
}

}  // namespace

result<table> concatenate(std::vector<table>&& parts, std::span<const column_spec> schema) {
  for (const auto& p : parts) {
    if (p.columns.size() != schema.size()) return engine_error::panic("tables of unequal schema");
    for (std::size_t c = 0; c < schema.size(); ++c) {
      // A part's text may have needed the wider offsets.
      const column_type t = p.columns[c].type;
      if ((t != schema[c].type && !(is_text(t) && is_text(schema[c].type))) ||
          p.columns[c].name != schema[c].name) {
        return engine_error::panic("tables of unequal schema");
      }
    }
  }
  if (parts.size() == 1) return std::move(parts[0]);
  table t;
  // A text column is as wide as its widest part, and wider when the joined
  // text needs it.
  for (const auto& p : parts) t.rows += p.rows;
  // Every column is allocated first: pages nobody has written cost nothing
  // yet, so the joined table grows only as the parts are copied in.
  for (std::size_t c = 0; c < schema.size(); ++c) {
    std::size_t text = 0;
    std::int64_t nulls = 0;
    column_type type = schema[c].type;
    for (const auto& p : parts) {
      text += text_bytes(p.columns[c]);
      nulls += p.columns[c].null_count;
      if (p.columns[c].type == column_type::large_utf8) type = column_type::large_utf8;
    }
    auto col = make_column(schema[c].name, type, t.rows, text);
    if (!col) return std::move(col).error();
    column& out = col.value();
    if (is_text(out.type)) out.set_offset(0, 0);
    out.null_count = nulls;
    if (nulls > 0) {
      if (!out.validity.allocate((static_cast<std::size_t>(t.rows) + 7) / 8)) {
        return out_of_memory();
      }
      std::memset(out.validity.data(), 0xFF, out.validity.size());
    }
    t.columns.push_back(std::move(out));
  }
  // Part by part, each one freed whole once copied, and the freed pages
  // handed back every so often: the parts shrink as the table grows.
  std::int64_t at = 0;
  std::size_t freed = 0;
  for (auto& p : parts) {
    for (std::size_t c = 0; c < schema.size(); ++c) {
      append_column(t.columns[c], at, p.columns[c]);
      freed += p.columns[c].values.size() + p.columns[c].text.size() +
               p.columns[c].validity.size();
    }
    at += p.rows;
    p = table{};
    if (freed >= k_return_freed_every) {
      return_freed_memory();
      freed = 0;
    }
  }
  return_freed_memory();
  return t;
}

}  // namespace pelqo::table

namespace pelqo::table {

result<table> take_rows(const table& t, std::span<const std::int64_t> rows) {
  table out;
  out.rows = static_cast<std::int64_t>(rows.size());
  const std::size_t n = rows.size();
  for (const column& c : t.columns) {
    std::size_t text = 0;
    if (is_text(c.type)) {
      for (const std::int64_t r : rows) text += c.text_at(r).size();
    }
    auto made = make_column(c.name, c.type, out.rows, text);
    if (!made) return std::move(made).error();
    column& o = made.value();
    if (is_text(c.type)) {
      std::size_t at = 0;
      o.set_offset(0, 0);
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view v = c.text_at(rows[i]);
        if (!v.empty()) std::memcpy(o.text.data() + at, v.data(), v.size());
        at += v.size();
        o.set_offset(static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(at));
      }
    } else {
      const std::size_t width = info(c.type).width;
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(o.values.data() + i * width,
                    c.values.data() + static_cast<std::size_t>(rows[i]) * width, width);
      }
    }
    if (c.null_count > 0) {
      std::int64_t nulls = 0;
      for (const std::int64_t r : rows) nulls += !c.is_valid(r);
      if (nulls > 0) {
        if (!o.validity.allocate((n + 7) / 8)) return out_of_memory();
        std::memset(o.validity.data(), 0, o.validity.size());
        for (std::size_t i = 0; i < n; ++i) {
          if (c.is_valid(rows[i])) o.validity.data()[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
        }
      }
      o.null_count = nulls;
    }
    out.columns.push_back(std::move(o));
  }
  return out;
}

bool timestamps_to_dates(column& c, std::string_view name) noexcept {
  buffer days;
  const auto n = static_cast<std::size_t>(c.length);
  if (!days.allocate(n * sizeof(std::int32_t))) return false;
  const auto* seconds = c.values_as<std::int64_t>();
  auto* out = days.as<std::int32_t>();
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t s = seconds[i];
    out[i] = s == k_null_time ? k_null_date : static_cast<std::int32_t>(day_of_seconds(s));
  }
  try {
    c.name = std::string(name);
  } catch (...) {
    return false;
  }
  c.values = std::move(days);
  c.type = column_type::date32;
  return true;
}

}  // namespace pelqo::table
