// Native tables: named, typed columns of equal length in Arrow's memory
// layout, with no Python anywhere. A table is either allocated at its final
// size and filled in slices (files, whose record counts are known up front)
// or grown one value at a time by column builders (network answers) and
// joined once at the end.
//
// Layout of one column, as the Arrow columnar format has it:
//   values    length * width bytes; for text, length + 1 int32 offsets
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

#include "protocol/result.hpp"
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
};

inline constexpr std::int32_t k_null_date = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int64_t k_null_time = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int32_t k_null_clock = std::numeric_limits<std::int32_t>::min();

struct type_info {
  std::size_t width;           // bytes per value (an offset for text)
  const char* arrow_format;    // Arrow C data interface format string
  const char* buffer_format;   // struct-module code of the buffer protocol; null for text
  const char* label;           // the Arrow type's name, for repr
};

constexpr type_info info(column_type t) noexcept {
  switch (t) {
    case column_type::u8: return {1, "C", "B", "uint8"};
    case column_type::u16: return {2, "S", "H", "uint16"};
    case column_type::u32: return {4, "I", "I", "uint32"};
    case column_type::i32: return {4, "i", "i", "int32"};
    case column_type::i64: return {8, "l", "q", "int64"};
    case column_type::f64: return {8, "g", "d", "double"};
    case column_type::date32: return {4, "tdD", "i", "date32[day]"};
    case column_type::timestamp_s: return {8, "tss:", "q", "timestamp[s]"};
    case column_type::utf8: return {4, "u", nullptr, "string"};
    case column_type::time32_s: return {4, "tts", "i", "time32[s]"};
  }
  return {1, "C", "B", "uint8"};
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
  std::string_view text_at(std::int64_t row) const noexcept {
    const auto* off = values.as<std::int32_t>();
    return {reinterpret_cast<const char*>(text.data()) + off[row],
            static_cast<std::size_t>(off[row + 1] - off[row])};
  }
};

struct table {
  std::int64_t rows = 0;
  std::vector<column> columns;

  // Index of the column named `name`, or -1.
  std::ptrdiff_t find(std::string_view name) const noexcept;
};

// Whether a text column's offsets rise from 0 to the end of its text and
// every value is well-formed UTF-8 (what Arrow's string type promises its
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
// (length + 1) and `text_bytes` of text, both unset.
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
