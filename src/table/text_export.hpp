// Tables as CSV or JSON text, a run of rows at a time, so that a writer can
// format runs on several threads and write them in order without ever
// holding the whole text. No Python here.
//
// The text is what the command line has always written:
//   CSV   a header of the names, then one line per row, "\n" line ends;
//         a field holding a comma, a quote or a line end is quoted, its
//         quotes doubled; a line of one empty field is written "".
//   JSON  "[", then for each row a "\n" (",\n" after the first) and an
//         object {"name": value, ...} in column order, then "\n]\n" ("]\n"
//         for no rows); strings escape '"', '\', and controls below 0x20.
// Values: floats by their shortest round-trip digits, in fixed notation for
// decimal exponents -5 to 15 and scientific beyond ("1e-05", "1e+16"),
// with ".0" on whole numbers; integers in decimal; dates "2024-03-15",
// times "2024-03-15 09:35:00" and "09:35:00". A null is an empty CSV field
// or JSON null. NaN and infinities are "nan", "inf", "-inf" in CSV and the
// strings "NaN", "Infinity", "-Infinity" in JSON, which keeps them apart
// from null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "table/table.hpp"

namespace pelqo::table {

enum class text_format : std::uint8_t { csv, json };

// What an export writes: the table's columns at `columns`, under `names`
// (one each; a column may appear more than once).
struct text_layout {
  text_format format = text_format::csv;
  std::vector<std::size_t> columns;
  std::vector<std::string> names;
};

// The text before the first row (CSV's header line; JSON's "[").
std::string text_head(const text_layout& layout);

// Appends rows [begin, end) to `out`. A value that has no text form (a date
// beyond the years 1 to 9999, a time of day outside the day, which only a
// table no reader made can hold) is a value error naming it.
// `out` grows by the bound a run can take, unwritten, so only the bytes
// written are ever touched.
status append_text_rows(const table& t, const text_layout& layout, std::int64_t begin,
                        std::int64_t end, buffer& out);

// The text after the last of `rows` rows.
std::string text_tail(const text_layout& layout, std::int64_t rows);

// A double as its shortest round-trip text in the notation above; `out`
// holds at least 32 chars. Returns the end.
char* put_double(char* out, double v) noexcept;

}  // namespace pelqo::table
