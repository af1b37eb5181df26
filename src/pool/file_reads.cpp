#include "pool/file_reads.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "pool/parallel.hpp"
#include "reader/bar_file.hpp"
#include "reader/day_file.hpp"
#include "reader/fault_guard.hpp"
#include "reader/mapped_file.hpp"
#include "reader/minute_file.hpp"
#include "table/calendar.hpp"

namespace pelqo::pool {

using table::column;
using table::column_spec;
using table::column_type;

namespace {

// Records per work item (2 MiB of file): a large file is read by several
// threads, each through its own mapping of it.
constexpr std::size_t k_item_records = 65536;
// Records decoded under one fault guard.
constexpr std::size_t k_block_records = 4096;
// Records walked between hints that the pages behind are done with (1 MiB).
constexpr std::size_t k_release_every = 32768;

constexpr column_spec k_security[] = {{"market", column_type::u8}, {"code", column_type::utf8}};
constexpr column_spec k_day_columns[] = {
    {"date", column_type::date32}, {"open", column_type::f64},   {"high", column_type::f64},
    {"low", column_type::f64},     {"close", column_type::f64},  {"amount", column_type::f64},
    {"volume", column_type::f64}};
constexpr column_spec k_minute_columns[] = {
    {"datetime", column_type::timestamp_s}, {"open", column_type::f64},
    {"high", column_type::f64},             {"low", column_type::f64},
    {"close", column_type::f64},            {"amount", column_type::f64},
    {"volume", column_type::f64}};

engine_error naming(engine_error e, const std::string& path) {
  if (e.message.find(path) == std::string::npos) e.message += ": " + path;
  return e;
}

struct item {
  std::size_t file;
  std::size_t begin;  // first record of the file
  std::size_t end;
};

// Where each decoded field goes: the record columns from `first` on.
struct sinks {
  void* time;  // int32 days or int64 seconds
  double* f[6];
};

// Decodes records [0, count) at p into rows [row, row + count); returns the
// nulls of the time column.
std::int64_t decode_day(const std::uint8_t* p, std::size_t count, std::size_t row,
                        const sinks& s, const reader::coefficient& price,
                        const reader::coefficient& vol) noexcept {
  auto* date = static_cast<std::int32_t*>(s.time) + row;
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < count; ++i, p += reader::k_bar_record_size) {
    const reader::day_record r = reader::decode_day_record_unchecked(p);
    const std::int32_t d = table::day_date_days(r.date);
    date[i] = d;
    nulls += d == table::k_null_date;
    s.f[0][row + i] = price.apply(r.open);
    s.f[1][row + i] = price.apply(r.high);
    s.f[2][row + i] = price.apply(r.low);
    s.f[3][row + i] = price.apply(r.close);
    s.f[4][row + i] = static_cast<double>(r.amount);
    s.f[5][row + i] = vol.apply(r.volume);
  }
  return nulls;
}

std::int64_t decode_minute(const std::uint8_t* p, std::size_t count, std::size_t row,
                           const sinks& s) noexcept {
  auto* when = static_cast<std::int64_t*>(s.time) + row;
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < count; ++i, p += reader::k_bar_record_size) {
    const reader::minute_record r = reader::decode_minute_record_unchecked(p);
    const std::int64_t t = table::minute_time_seconds(r.date, r.time);
    when[i] = t;
    nulls += t == table::k_null_time;
    s.f[0][row + i] = static_cast<double>(r.open);
    s.f[1][row + i] = static_cast<double>(r.high);
    s.f[2][row + i] = static_cast<double>(r.low);
    s.f[3][row + i] = static_cast<double>(r.close);
    s.f[4][row + i] = static_cast<double>(r.amount);
    s.f[5][row + i] = static_cast<double>(r.volume);
  }
  return nulls;
}

}  // namespace

std::vector<column_spec> bar_schema(bar_kind kind, bool with_security) {
  std::vector<column_spec> out;
  if (with_security) out.assign(std::begin(k_security), std::end(k_security));
  const auto& cols = kind == bar_kind::day ? k_day_columns : k_minute_columns;
  out.insert(out.end(), std::begin(cols), std::end(cols));
  return out;
}

result<table::table> read_bar_files(const bar_files& rq) {
  const std::size_t files = rq.paths.size();
  const unsigned threads = rq.threads > 0 ? rq.threads : default_threads();

  // Plan: every file's record count from its size, and where its rows go.
  std::vector<std::size_t> counts(files, 0);
  std::vector<char> missing(files, 0);
  run_parallel(files, threads, [&](std::size_t f) noexcept {
    struct stat st {};
    const std::string& path = rq.paths[f];
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
      missing[f] = 1;
    } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
      counts[f] = reader::bar_record_count(static_cast<std::size_t>(st.st_size));
    }
  });
  for (std::size_t f = 0; f < files; ++f) {
    if (missing[f]) {
      return engine_error::fixed(error_class::file_not_found, "File not found: " + rq.paths[f]);
    }
  }
  std::vector<std::size_t> first_row(files + 1, 0);
  std::vector<std::size_t> first_text(files + 1, 0);
  for (std::size_t f = 0; f < files; ++f) {
    first_row[f + 1] = first_row[f] + counts[f];
    if (rq.with_security) first_text[f + 1] = first_text[f] + counts[f] * rq.codes[f].size();
  }
  const std::size_t rows = first_row[files];
  if (first_text[files] > static_cast<std::size_t>(INT32_MAX)) return table::out_of_memory();

  table::table t;
  t.rows = static_cast<std::int64_t>(rows);
  for (const column_spec& spec : bar_schema(rq.kind, rq.with_security)) {
    auto c = table::make_column(spec.name, spec.type, t.rows,
                                spec.type == column_type::utf8 ? first_text[files] : 0);
    if (!c) return std::move(c).error();
    t.columns.push_back(std::move(c).value());
  }
  const std::size_t first = rq.with_security ? 2 : 0;
  sinks out{t.columns[first].values.data(), {}};
  for (int i = 0; i < 6; ++i) {
    out.f[i] = t.columns[first + 1 + static_cast<std::size_t>(i)].values_as<double>();
  }
  if (rq.with_security) t.columns[1].values_as<std::int32_t>()[0] = 0;

  // Every file gets at least one item, so that each one is opened and an
  // unreadable empty file fails as the dict readers fail on it.
  std::vector<item> items;
  for (std::size_t f = 0; f < files; ++f) {
    std::size_t b = 0;
    do {
      const std::size_t e = std::min(counts[f], b + k_item_records);
      items.push_back({f, b, e});
      b = e;
    } while (b < counts[f]);
  }

  if (rows > 0 && !reader::prepare_fault_guard()) return engine_error::os(errno);
  const reader::coefficient price{rq.price_coeff};
  const reader::coefficient vol{rq.vol_coeff};
  std::vector<std::optional<engine_error>> failures(items.size());
  std::atomic<std::size_t> failed_file{SIZE_MAX};
  std::atomic<std::int64_t> nulls{0};

  run_parallel(items.size(), threads, [&](std::size_t i) noexcept {
    const item& it = items[i];
    if (failed_file.load(std::memory_order_relaxed) < it.file) return;  // an earlier file failed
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
      auto opened = reader::mapped_file::open(rq.paths[it.file]);
      if (!opened) return fail(std::move(opened).error());
      reader::mapped_file& file = opened.value();
      if (reader::bar_record_count(file.size()) < it.end) return fail(reader::file_shrank_error());

      const std::size_t row0 = first_row[it.file];
      if (rq.with_security) {
        const std::string& code = rq.codes[it.file];
        auto* market = t.columns[0].values_as<std::uint8_t>();
        auto* offsets = t.columns[1].values_as<std::int32_t>();
        std::uint8_t* text = t.columns[1].text.data();
        for (std::size_t r = it.begin; r < it.end; ++r) {
          const std::size_t at = first_text[it.file] + r * code.size();
          market[row0 + r] = rq.markets[it.file];
          std::memcpy(text + at, code.data(), code.size());
          offsets[row0 + r + 1] = static_cast<std::int32_t>(at + code.size());
        }
      }
      std::int64_t found = 0;
      for (std::size_t r = it.begin; r < it.end; r += k_block_records) {
        const std::size_t m = std::min(k_block_records, it.end - r);
        const std::uint8_t* p = file.data() + r * reader::k_bar_record_size;
        const bool read = reader::guarded_reads(file.data(), file.size(), [&] {
          found += rq.kind == bar_kind::day ? decode_day(p, m, row0 + r, out, price, vol)
                                            : decode_minute(p, m, row0 + r, out);
        });
        if (!read) return fail(reader::file_shrank_error());
        if ((r + m) / k_release_every != r / k_release_every) {
          file.done_before((r + m) * reader::k_bar_record_size);
        }
      }
      nulls.fetch_add(found, std::memory_order_relaxed);
    } catch (...) {
      fail(engine_error::panic("bar file worker failed"));
    }
  });

  const std::size_t bad = failed_file.load();
  if (bad != SIZE_MAX) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].file == bad && failures[i]) return std::move(*failures[i]);
    }
  }
  if (!table::mark_null_slots(t.columns[first], nulls.load())) return table::out_of_memory();
  return t;
}

}  // namespace pelqo::pool
