// Arrow C data and C stream export of a native table. The exported structs
// share the table's buffers (no copy): each holds a reference to the table
// in its private data until its release callback runs, on any thread.
#pragma once

#include <memory>

#include "table/arrow_abi.hpp"
#include "table/table.hpp"

namespace pelqo::table {

// The table's schema as a struct type with one child per column. False when
// memory ran out (`out` is then left released).
[[nodiscard]] bool export_schema(const table& t, ArrowSchema* out) noexcept;

// A stream of one record batch holding the whole table (none for a table of
// no columns), then the end of the stream.
[[nodiscard]] bool export_stream(std::shared_ptr<const table> t, ArrowArrayStream* out) noexcept;

// One column: its field schema and its array.
[[nodiscard]] bool export_column_schema(const table& t, std::size_t column,
                                        ArrowSchema* out) noexcept;
[[nodiscard]] bool export_column_array(std::shared_ptr<const table> t, std::size_t column,
                                       ArrowArray* out) noexcept;

}  // namespace pelqo::table
