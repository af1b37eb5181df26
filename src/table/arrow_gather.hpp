// Rows of Arrow record batches that another library holds (files it mapped,
// tables it built), gathered into a native table through the Arrow C data
// interface. The batches are only read. A gather copies every value, so the
// table owns its memory and the batches may be released once it is built; a
// column lent out of one run of one batch copies nothing and holds the batch
// instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "table/arrow_abi.hpp"
#include "table/table.hpp"

namespace pelqo::table {

// Rows [start, stop) of batch `batch`.
struct row_range {
  std::int64_t batch;
  std::int64_t start;
  std::int64_t stop;
};

struct imported_column {
  std::string name;
  column_type type;  // of the batches; a gathered text column may be wider
};

// The columns of a record batch schema (a struct whose children are the
// columns); a value error naming the first column whose Arrow type a table
// cannot hold.
result<std::vector<imported_column>> import_schema(const ArrowSchema& schema);

// Whether two batch schemas have the same column names and types.
bool same_columns(const std::vector<imported_column>& a, const std::vector<imported_column>& b);

// A value error unless every batch is a struct array with one child per
// column and every range lies inside its batch; the total rows otherwise.
result<std::int64_t> check_ranges(std::span<const ArrowArray* const> batches,
                                  std::size_t columns, std::span<const row_range> ranges);

// Column `index` of the gathered table: the rows of every range, in order
// (`rows` of them in all). Text values must be in range of their data (the
// producer's promise); offsets that fall do not are refused.
result<column> gather_column(const imported_column& wanted, std::size_t index,
                             std::span<const ArrowArray* const> batches,
                             std::span<const row_range> ranges, std::int64_t rows);

// The same gather in parts that any threads may run at once: begin() sizes
// and allocates the column, fill(part) copies the ranges of one part (parts
// hold about equal rows; a long range is cut into several), finish() adds
// the validity bitmap and hands the column over. The ranges and batches must
// outlive the gather.
class column_gather {
 public:
  [[nodiscard]] std::optional<engine_error> begin(const imported_column& wanted, std::size_t index,
                                                  std::span<const ArrowArray* const> batches,
                                                  std::span<const row_range> ranges,
                                                  std::int64_t rows);
  std::size_t parts() const noexcept { return part_at_.size() - 1; }
  void fill(std::size_t part) noexcept;
  result<column> finish() &&;

 private:
  imported_column wanted_;
  std::size_t index_ = 0;
  std::span<const ArrowArray* const> batches_;
  std::vector<row_range> ranges_;        // the ranges, long ones cut
  std::vector<std::int64_t> row_at_;     // the column's row where each range starts
  std::vector<std::int64_t> text_at_;    // and its text (text columns)
  std::vector<std::size_t> part_at_{0};  // the first range of each part, then the end
  std::vector<std::uint8_t> unordered_;  // per part: text offsets fell
  column c_;
};

// Rows [r.start, r.stop) of column `index` of `batch` in place: the column's
// buffers point into the batch's and hold `keep` (what keeps the batch's
// memory alive) until they go. Only when that memory already is what a
// gathered column would hold: values aligned to their width, every null slot
// holding a table's null value (0, or the time null marker), text offsets in
// order. Otherwise nullopt, and the caller gathers the column (which reports
// what is wrong). A validity bitmap that does not start on a byte is copied.
// The range lies inside the batch (check_ranges).
std::optional<column> lend_column(const imported_column& wanted, std::size_t index,
                                  const ArrowArray& batch, row_range r,
                                  const std::shared_ptr<const void>& keep);

// The ranges with each run that continues the one before it in the same
// batch joined to it (one symbol after the other of one file), and empty
// ranges dropped.
std::vector<row_range> join_adjacent(std::span<const row_range> ranges);

}  // namespace pelqo::table
