// Native tables: named, typed columns of equal length in Arrow's memory
// layout, with no Python anywhere. A table is either allocated at its final
// size and filled in slices (files, whose record counts are known up front)
// or grown one value at a time by column builders (network answers) and
// joined once at the end.
//
// Layout of one column, as the Arrow columnar format has it:
//   values    length * width bytes; for text, length + 1 offsets (int32, or
//             int64 for a column whose text passes what int32 reaches)
//   text      the UTF-8 bytes of a text column
//   validity  one bit per row, least significant bit first, set when the row
//             holds a value; absent (empty) when null_count is 0
// A null slot of a time column holds k_null_date / k_null_time /
// k_null_clock, so a plain
// view of the values never shows garbage (k_null_time is numpy's NaT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "table/buffer.hpp"

namespace pelqo::table {

enum class column_type : std::uint8_t {
  u8,
  u16,
  u32,
  i32,
  i64,
  f64,
  date32,       // int32 days since 1970-01-01
  timestamp_s,  // int64 seconds since 1970-01-01 00:00, no time zone
  utf8,
  time32_s,     // int32 seconds since midnight
  large_utf8,   // text with int64 offsets, for more text than int32 reaches
};

inline constexpr std::int32_t k_null_date = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int64_t k_null_time = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int32_t k_null_clock = std::numeric_limits<std::int32_t>::min();

struct type_info {
  std::size_t width;           // bytes per value (an offset for text)
  const char* arrow_format;    // Arrow C data interface format string
  const char* buffer_format;   // struct-module code of the buffer protocol; null for text
  const char* label;           // the Arrow type's name, for repr
  bool text;                   // offsets into UTF-8 text rather than values
};

constexpr type_info info(column_type t) noexcept {
  switch (t) {
    case column_type::u8: return {1, "C", "B", "uint8", false};
    case column_type::u16: return {2, "S", "H", "uint16", false};
    case column_type::u32: return {4, "I", "I", "uint32", false};
    case column_type::i32: return {4, "i", "i", "int32", false};
    case column_type::i64: return {8, "l", "q", "int64", false};
    case column_type::f64: return {8, "g", "d", "double", false};
    case column_type::date32: return {4, "tdD", "i", "date32[day]", false};
    case column_type::timestamp_s: return {8, "tss:", "q", "timestamp[s]", false};
    case column_type::utf8: return {4, "u", nullptr, "string", true};
    case column_type::time32_s: return {4, "tts", "i", "time32[s]", false};
    case column_type::large_utf8: return {8, "U", nullptr, "large_string", true};
  }
  return {1, "C", "B", "uint8", false};
}

constexpr bool is_text(column_type t) noexcept { return info(t).text; }

// The type of a text column of type `t` that holds `text_bytes` of text:
// `t` while its offsets reach that far, else large_utf8 (so a small table
// keeps the plain string type its readers know).
constexpr column_type text_type_for(column_type t, std::size_t text_bytes) noexcept {
  return t == column_type::utf8 &&
                 text_bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
             ? column_type::large_utf8
             : t;
}

// Calls f with a text column's offsets as the pointer type they are stored
// in, so that a loop over them is compiled once for each width.
template <class Column, class F>
decltype(auto) with_offsets(Column& c, F&& f) {
  if (c.type == column_type::large_utf8) return f(c.values.template as<std::int64_t>());
  return f(c.values.template as<std::int32_t>());
}

struct column_spec {
  std::string_view name;
  column_type type;
};

struct column {
  std::string name;
  column_type type = column_type::f64;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  buffer values;
  buffer text;
  buffer validity;

  template <class T>
  T* values_as() noexcept {
    return values.as<T>();
  }
  template <class T>
  const T* values_as() const noexcept {
    return values.as<T>();
  }
  bool is_valid(std::int64_t row) const noexcept {
    return validity.empty() || (validity.data()[row >> 3] >> (row & 7) & 1) != 0;
  }
  // Offset i of a text column.
  std::int64_t offset(std::int64_t i) const noexcept {
    return type == column_type::large_utf8 ? values.as<std::int64_t>()[i]
                                           : values.as<std::int32_t>()[i];
  }
  void set_offset(std::int64_t i, std::int64_t v) noexcept {
    if (type == column_type::large_utf8) {
      values.as<std::int64_t>()[i] = v;
    } else {
      values.as<std::int32_t>()[i] = static_cast<std::int32_t>(v);
    }
  }
  std::string_view text_at(std::int64_t row) const noexcept {
    const std::int64_t begin = offset(row);
    return {reinterpret_cast<const char*>(text.data()) + begin,
            static_cast<std::size_t>(offset(row + 1) - begin)};
  }
};

struct table {
  std::int64_t rows = 0;
  std::vector<column> columns;

  // Index of the column named `name`, or -1.
  std::ptrdiff_t find(std::string_view name) const noexcept;
};

// Whether a text column's offsets rise from the first (0, or above in a
// column that shares a run of another's rows) to at most the end of its text
// and every value is well-formed UTF-8 (what Arrow's string type promises its
// readers); for columns that did not come from a builder of ours.
[[nodiscard]] bool text_is_sound(const column& c) noexcept;

// The bytes of each buffer that hold the column's `length` rows (a column
// sized from a bound may have more behind them).
std::size_t values_bytes(const column& c) noexcept;
// A text column's text runs from text_begin (its first offset: above 0 in a
// column that shares a run of another's rows) for text_bytes bytes.
std::size_t text_bytes(const column& c) noexcept;
std::size_t text_begin(const column& c) noexcept;
std::size_t validity_bytes(const column& c) noexcept;

// The rows whose validity bit is clear.
std::int64_t count_nulls(const column& c) noexcept;

// engine_error for a failed allocation (MemoryError).
engine_error out_of_memory();

// A fixed-width column of `length` rows, values unset: every slot is written
// by its filler (any thread, its own slice). Text columns take their offsets
// (length + 1) and `text_bytes` of text, both unset; their type is
// text_type_for(type, text_bytes), so fillers write offsets through the
// column (set_offset, with_offsets).
result<column> make_column(std::string_view name, column_type type, std::int64_t length,
                           std::size_t text_bytes = 0);

// After the slots of a time column were written, `nulls` of them as
// k_null_date or k_null_time (counted by the fillers), builds the validity
// bitmap when there are any. False when the bitmap cannot be allocated.
[[nodiscard]] bool mark_null_slots(column& c, std::int64_t nulls) noexcept;

// Grows one column a value at a time. Nothing throws: a failed allocation
// makes the builder refuse further values and finish() report it.
class column_builder {
 public:
  column_builder(std::string_view name, column_type type);

  // The value must match the column's width (std::uint8_t for u8, double for
  // f64, std::int32_t days for date32, std::int64_t seconds for timestamp_s).
  template <class T>
  void push(T v) noexcept {
    if (!grow()) return;
    std::memcpy(col_.values.data() + static_cast<std::size_t>(col_.length) * sizeof(T), &v,
                sizeof(T));
    ++col_.length;
  }
  void push_text(std::string_view s) noexcept;
  // A null: a zero (or the time null) in the value slot, a clear validity bit.
  void push_null() noexcept;

  std::int64_t length() const noexcept { return col_.length; }
  column_type type() const noexcept { return col_.type; }
  result<column> finish() &&;

 private:
  bool grow() noexcept;
  bool set_valid_bit(bool valid) noexcept;
  bool widen_offsets(std::size_t text_bytes) noexcept;

  column col_;
  bool failed_ = false;
};

// Column builders for a whole schema.
class table_builder {
 public:
  explicit table_builder(std::span<const column_spec> schema);
  std::size_t width() const noexcept { return cols_.size(); }
  column_builder& operator[](std::size_t i) noexcept { return cols_[i]; }
  // Every column must have the same length.
  result<table> finish() &&;

 private:
  std::vector<column_builder> cols_;
};

// Joins tables of one schema (same names and types, in order) into one,
// rows in the order of `parts`. An empty `parts` gives an empty table of
// `schema`.
result<table> concatenate(std::vector<table>&& parts, std::span<const column_spec> schema);

// The rows of `t` at `rows` (each less than t.rows), in that order, as a
// table of their own.
result<table> take_rows(const table& t, std::span<const std::int64_t> rows);

// A timestamp[s] column as the date32 of each time (its calendar day), under
// the name `name`; nulls stay nulls.
[[nodiscard]] bool timestamps_to_dates(column& c, std::string_view name) noexcept;

}  // namespace pelqo::table
