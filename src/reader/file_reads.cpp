#include "reader/file_reads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "pool/parallel.hpp"
#include "reader/bar_file.hpp"
#include "reader/day_file.hpp"
#include "reader/fault_guard.hpp"  // file_shrank_error
#include "reader/mapped_file.hpp"
#include "reader/minute_file.hpp"
#include "table/bar_columns.hpp"
#include "table/record_columns.hpp"
#include "table/row_filter.hpp"

namespace pelqo::reader {

using table::column;
using table::column_spec;
using table::column_type;

namespace {

// Records per work item (1 MiB of file): a large file is read by several
// threads at once, through one descriptor.
constexpr std::size_t k_item_records = 32768;
// Records read per system call into a buffer on the worker's stack (64 KiB),
// which the decode then reads while it is still in the cache.
constexpr std::size_t k_block_records = 2048;

engine_error cancelled_error() { return engine_error::aborted(); }

engine_error naming(engine_error e, const std::string& path) {
  if (e.message.find(path) == std::string::npos) e.message += ": " + path;
  return e;
}

// The file read with pread into a small buffer rather than mapped: the
// kernel copies from its page cache, nothing is added to the process's
// memory beside the table, and no mapping has to be made or torn down (a
// torn-down mapping interrupts every other core the process runs on, which
// is what kept many workers on many small files from scaling).
class bar_file_fd {
 public:
  bar_file_fd() = default;
  bar_file_fd(const bar_file_fd&) = delete;
  bar_file_fd& operator=(const bar_file_fd&) = delete;
  ~bar_file_fd() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opened as the dict readers open it, with their failures. Returns the size.
  result<std::size_t> open(const std::string& path) {
    auto opened = reader::open_bar_file(path);
    if (!opened) return std::move(opened).error();
    fd_ = opened.value().fd;
    return opened.value().size;
  }

  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Exactly `length` bytes at `offset`; a file that ends sooner shrank.
  // Any number of threads may read at once.
  status read(std::uint8_t* out, std::size_t length, std::size_t offset) const noexcept {
    while (length > 0) {
      const ssize_t got = ::pread(fd_, out, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        return engine_error::fixed(error_class::os_error, "Cannot read file: " + os_error_text(errno));
      }
      if (got == 0) return reader::file_shrank_error();
      out += got;
      offset += static_cast<std::size_t>(got);
      length -= static_cast<std::size_t>(got);
    }
    return ok_status();
  }

 private:
  int fd_ = -1;
};

// One open file shared by the items of a file: the first of them to run
// opens it, the last to end closes it. Every slice is read through that one
// descriptor, so a file replaced while it is read (a rename over it) comes
// back whole from one version, never as a mix of two.
struct shared_file {
  std::mutex mutex;
  bool tried = false;
  bar_file_fd fd;
  std::size_t size = 0;
  std::optional<engine_error> error;
  std::atomic<std::size_t> users{0};  // items that have not ended yet
};

// What the dict readers raise for a path that is no regular file: the
// mapping they make fails. A directory fails to open, as it does for them.
engine_error not_mappable() { return reader::map_failure(ENODEV); }

struct item {
  std::size_t file;
  std::size_t begin;  // first record of the file
  std::size_t end;
};

// Decodes records [0, count) at p into rows [row, row + count) of the
// record columns; adds the nulls written to each column's count.
template <class Record, class Decode>
void decode_into(const std::uint8_t* p, std::size_t count, std::size_t row,
                 const table::record_slots<Record>& slots, std::int64_t* nulls,
                 Decode&& decode) noexcept {
  for (std::size_t i = 0; i < count; ++i, p += reader::k_bar_record_size) {
    table::put_record(slots, row + i, decode(p), nulls);
  }
}

// The column of each record field, found by name: a file record holds its
// amount before its volume, the table the other way round. Null for a
// field the table lacks (the other kind's time).
template <class Record>
table::record_slots<Record> slots_of(table::table& t) noexcept {
  table::record_slots<Record> out{};
  const auto& fields = protocol::record_description<Record>::fields;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::ptrdiff_t at = t.find(fields[i].name);
    out[i] = at < 0 ? nullptr : t.columns[static_cast<std::size_t>(at)].values.data();
  }
  return out;
}

}  // namespace

std::vector<column_spec> bar_schema(bar_kind kind, bool with_security) {
  const bool intraday = kind == bar_kind::minute;
  if (with_security) {
    const auto cols = table::bar_columns(intraday);
    return {cols.begin(), cols.end()};
  }
  const auto cols = table::bar_value_columns(intraday);
  return {cols.begin(), cols.end()};
}

result<table::table> read_bar_files(const bar_files& rq) {
  const std::size_t files = rq.paths.size();
  const unsigned threads = rq.threads > 0 ? rq.threads : pool::default_threads();
  auto cancelled = [&]() noexcept { return rq.cancel && rq.cancel->load(std::memory_order_relaxed); };

  // Plan: every file's record count from its size, and where its rows go.
  // A path that is no regular file (a device, a pipe) fails here, as it
  // fails the dict readers, before anything is read.
  std::vector<std::size_t> counts(files, 0);
  std::vector<char> missing(files, 0);
  std::vector<std::optional<engine_error>> refused(files);
  pool::run_parallel(files, threads, [&](std::size_t f) noexcept {
    if (cancelled()) return;
    struct stat st {};
    const std::string& path = rq.paths[f];
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
      missing[f] = 1;
    } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
      counts[f] = reader::bar_record_count(static_cast<std::size_t>(st.st_size));
    } else if (S_ISREG(st.st_mode)) {
      // An empty file the dict readers map as one byte, which some (procfs)
      // refuse: so is it refused here.
      try {
        auto mapped = reader::mapped_file::open(path);
        if (!mapped) refused[f] = std::move(mapped).error();
      } catch (...) {
        refused[f] = engine_error{};
      }
    } else if (!S_ISDIR(st.st_mode)) {
      refused[f] = not_mappable();
    }
  });
  if (cancelled()) return cancelled_error();
  for (std::size_t f = 0; f < files; ++f) {
    std::optional<engine_error> e;
    if (missing[f]) {
      e = engine_error::fixed(error_class::file_not_found, "File not found: " + rq.paths[f]);
    } else if (refused[f]) {
      e = naming(std::move(*refused[f]), rq.paths[f]);
    }
    if (!e) continue;
    if (!rq.file_errors) return std::move(*e);
    (*rq.file_errors)[f] = std::move(*e);
  }
  // Where each file's rows, and its text in the symbol and code columns, go.
  std::vector<std::size_t> first_row(files + 1, 0);
  std::vector<std::size_t> first_symbol(files + 1, 0);
  std::vector<std::size_t> first_code(files + 1, 0);
  for (std::size_t f = 0; f < files; ++f) {
    first_row[f + 1] = first_row[f] + counts[f];
    if (rq.with_security) {
      first_symbol[f + 1] = first_symbol[f] + counts[f] * rq.securities[f].symbol.size();
      first_code[f + 1] = first_code[f] + counts[f] * rq.securities[f].code.size();
    }
  }
  const std::size_t rows = first_row[files];

  table::table t;
  t.rows = static_cast<std::int64_t>(rows);
  for (const column_spec& want : bar_schema(rq.kind, rq.with_security)) {
    const std::size_t text = want.name == "symbol" ? first_symbol[files]
                             : want.name == "code" ? first_code[files]
                                                   : 0;
    auto c = table::make_column(want.name, want.type, t.rows, text);
    if (!c) return std::move(c).error();
    if (table::is_text(want.type)) c.value().set_offset(0, 0);
    t.columns.push_back(std::move(c).value());
  }
  const std::size_t first = rq.with_security ? table::k_security_columns.size() : 0;
  const auto day_slots = slots_of<reader::day_bar>(t);
  const auto minute_slots = slots_of<reader::minute_bar>(t);

  // Every file gets at least one item, so that each one is opened and an
  // unreadable empty file fails as the dict readers fail on it.
  std::vector<item> items;
  const auto open_files = std::make_unique<shared_file[]>(files);
  for (std::size_t f = 0; f < files; ++f) {
    std::size_t b = 0;
    do {
      const std::size_t e = std::min(counts[f], b + k_item_records);
      items.push_back({f, b, e});
      open_files[f].users.fetch_add(1, std::memory_order_relaxed);
      b = e;
    } while (b < counts[f]);
  }

  const reader::day_scaling scaling{reader::day_coeffs{rq.price_coeff, rq.vol_coeff}};
  std::vector<std::optional<engine_error>> failures(items.size());
  std::atomic<std::size_t> failed_file{SIZE_MAX};
  constexpr std::size_t k_record_columns = table::record_slots<reader::day_bar>{}.size();
  static_assert(k_record_columns == table::record_slots<reader::minute_bar>{}.size());
  std::atomic<std::int64_t> nulls[k_record_columns] = {};

  pool::run_parallel(items.size(), threads, [&](std::size_t i) noexcept {
    const item& it = items[i];
    shared_file& file = open_files[it.file];
    struct ended {
      shared_file& file;
      ~ended() {
        if (file.users.fetch_sub(1, std::memory_order_acq_rel) == 1) file.fd.close();
      }
    } last_closes{file};
    if (!rq.file_errors && failed_file.load(std::memory_order_relaxed) < it.file) {
      return;  // an earlier file failed
    }
    if (rq.file_errors && (*rq.file_errors)[it.file]) return;  // refused when planned
    if (cancelled()) return;
    auto fail = [&](engine_error e) noexcept {
      try {
        failures[i] = naming(std::move(e), rq.paths[it.file]);
      } catch (...) {
        failures[i] = engine_error{};
      }
      std::size_t seen = failed_file.load();
      while (it.file < seen && !failed_file.compare_exchange_weak(seen, it.file)) {
      }
    };
    try {
      {
        std::lock_guard lock(file.mutex);
        if (!file.tried) {
          file.tried = true;
          auto opened = file.fd.open(rq.paths[it.file]);
          if (opened) {
            file.size = opened.value();
          } else {
            file.error = std::move(opened).error();
          }
        }
      }
      if (file.error) return fail(*file.error);
      if (reader::bar_record_count(file.size) < it.end) return fail(reader::file_shrank_error());

      const std::size_t row0 = first_row[it.file];
      if (rq.with_security) {
        const table::security_names& s = rq.securities[it.file];
        table::fill_security(t, 0, row0 + it.begin, it.end - it.begin,
                             first_symbol[it.file] + it.begin * s.symbol.size(),
                             first_code[it.file] + it.begin * s.code.size(), s);
      }
      std::int64_t found[k_record_columns] = {};
      alignas(64) std::uint8_t block[k_block_records * reader::k_bar_record_size];
      for (std::size_t r = it.begin; r < it.end; r += k_block_records) {
        if (cancelled()) return;
        const std::size_t m = std::min(k_block_records, it.end - r);
        const status read = file.fd.read(block, m * reader::k_bar_record_size, r * reader::k_bar_record_size);
        if (!read) return fail(read.error());
        if (rq.kind == bar_kind::day) {
          decode_into<reader::day_bar>(block, m, row0 + r, day_slots, found, [&](const std::uint8_t* q) {
            return reader::decode_day_bar_unchecked(q, scaling);
          });
        } else {
          decode_into<reader::minute_bar>(block, m, row0 + r, minute_slots, found,
                                          reader::decode_minute_bar_unchecked);
        }
      }
      for (std::size_t c = 0; c < k_record_columns; ++c) {
        if (found[c]) nulls[c].fetch_add(found[c], std::memory_order_relaxed);
      }
    } catch (...) {
      fail(engine_error::panic("bar file worker failed"));
    }
  });

  if (cancelled()) return cancelled_error();
  const std::size_t bad = failed_file.load();
  if (bad != SIZE_MAX && !rq.file_errors) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].file == bad && failures[i]) return std::move(*failures[i]);
    }
  }
  // Only the time field can hold a null, and it is the first of each record
  // and of the columns after the security.
  if (!table::mark_null_slots(t.columns[first], nulls[0].load())) return table::out_of_memory();
  if (bad == SIZE_MAX && !rq.time_range) return t;

  // The rows of failed files, and those out of the range, go.
  std::vector<std::uint8_t> keep(rows, 1);
  if (bad != SIZE_MAX) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::size_t f = items[i].file;
      if (!failures[i]) continue;
      if (!(*rq.file_errors)[f]) (*rq.file_errors)[f] = std::move(*failures[i]);
      std::fill(keep.begin() + static_cast<std::ptrdiff_t>(first_row[f]),
                keep.begin() + static_cast<std::ptrdiff_t>(first_row[f + 1]), 0);
    }
  }
  if (rq.time_range) {
    table::keep_in_range(t.columns[first], rq.time_range->first, rq.time_range->second, keep);
  }
  table::keep_rows(t, keep);
  return t;
}

}  // namespace pelqo::reader
