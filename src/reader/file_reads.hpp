// Bar files into one native table: planned first (every file's size, hence
// its record count, decides where its rows go), then read in slices of at
// most 1 MiB and decoded in parallel into columns allocated once at their
// final length. No Python here; the caller releases the interpreter lock
// around the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "table/security_columns.hpp"
#include "table/table.hpp"

namespace pelqo::reader {

enum class bar_kind : std::uint8_t { day, minute };

struct bar_files {
  std::vector<std::string> paths;
  bar_kind kind = bar_kind::day;
  double price_coeff = 0.01;
  double vol_coeff = 1.0;
  // With securities (one per path), the table starts with `symbol`,
  // `market` and `code`; without, it holds the time and the figures only.
  bool with_security = false;
  std::vector<table::security_names> securities;
  unsigned threads = 0;  // 0: the machine's cores
  // When set, only the rows whose time is in [first, last] (seconds since
  // 1970-01-01, inclusive; a day counts as its midnight) are kept.
  std::optional<std::pair<std::int64_t, std::int64_t>> time_range;
  // When set (one slot per path), a file that fails is not the read's
  // error: its failure goes into its slot and its rows are left out.
  std::vector<std::optional<engine_error>>* file_errors = nullptr;
  // Set by another thread to stop the read early: the workers look at it
  // between blocks, and the read then ends as aborted (the caller holds
  // the reason).
  const std::atomic<bool>* cancel = nullptr;
};

// The columns of a table of `kind`, in order (table/bar_columns.hpp).
std::vector<table::column_spec> bar_schema(bar_kind kind, bool with_security);

// Reads every file. Without file_errors, the first failing file in path
// order decides the error:
// the reader's own message, with the path added where it does not name it
// already. A file that shrank after it was sized is such an error; one that
// grew is read up to its planned length. Nothing half-read is returned, a
// cancelled read included.
result<table::table> read_bar_files(const bar_files& request);

}  // namespace pelqo::reader
