// The native half of pelqo.read_bars: pelqo/table.py plans (walks folders,
// checks names, picks the kind) and hands over the sorted paths; here the
// files are sized, read and decoded on native threads while the calling
// thread waits with the interpreter lock released, a slice at a time, so
// that a signal handler (Ctrl-C) runs within one slice and can stop the read.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "module/bulk/args.hpp"
#include "module/bulk/entries.hpp"
#include "module/bulk/state.hpp"
#include "module/bulk/table_object.hpp"
#include "module/raise.hpp"
#include "module/released_wait.hpp"
#include "reader/file_reads.hpp"

namespace pelqo::module {

namespace {

result<table::table> read_files(const reader::bar_files& rq) noexcept {
  try {
    return reader::read_bar_files(rq);
  } catch (const std::bad_alloc&) {
    return table::out_of_memory();
  } catch (const std::exception& e) {
    return engine_error::panic(e.what());
  } catch (...) {
    return engine_error::panic("unknown internal fault");
  }
}

// One read on a native thread; the caller waits for it in slices.
struct read_run {
  reader::bar_files request;
  std::atomic<bool> cancel{false};
  std::mutex lock;
  std::condition_variable ended_cv;
  bool ended = false;
  std::optional<result<table::table>> outcome;

  void run() noexcept {
    auto r = read_files(request);
    std::lock_guard<std::mutex> g(lock);
    outcome.emplace(std::move(r));
    ended = true;
    ended_cv.notify_all();
  }
  bool wait(std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> g(lock);
    return ended_cv.wait_for(g, slice, [&] { return ended; });
  }
};

// Reads the files with the interpreter lock released. nullptr with a Python
// exception set when a signal handler raised: the read is then cancelled,
// its thread joined and its buffers freed before the exception propagates.
// When no thread can be started the calling thread reads, with the lock
// released but without running the handlers until the read ends.
std::optional<result<table::table>> read_interruptible(reader::bar_files rq) {
  read_run state;
  state.request = std::move(rq);
  state.request.cancel = &state.cancel;
  std::optional<std::thread> reader;
  try {
    reader.emplace([&state]() noexcept { state.run(); });
  } catch (...) {
    // No thread: read here below.
  }
  if (!reader) {
    Py_BEGIN_ALLOW_THREADS
    state.run();
    Py_END_ALLOW_THREADS
    return std::move(state.outcome);
  }
  if (!wait_in_slices([&](auto slice) { return state.wait(slice); })) {
    state.cancel.store(true, std::memory_order_relaxed);
    join_released([&] { reader->join(); });
    return std::nullopt;
  }
  join_released([&] { reader->join(); });
  return std::move(state.outcome);
}

std::size_t bar_schema_width(const reader::bar_files& rq) {
  return reader::bar_schema(rq.kind, rq.with_security).size();
}

// The columns at `keep`, in that order; the others' storage goes.
table::table only_columns(table::table&& t, const std::vector<std::size_t>& keep) {
  table::table out;
  out.rows = t.rows;
  for (std::size_t c : keep) out.columns.push_back(std::move(t.columns[c]));
  return out;
}

// [FileFailure(path, exception), ...] for the paths whose slot holds a
// failure, in path order.
PyObject* file_failures(PyObject* paths, std::vector<std::optional<engine_error>>& errors) {
  PyObject* record = file_failure_type();  // borrowed
  if (!record) return nullptr;
  py_ref out{PyList_New(0)};
  if (!out) return nullptr;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (!errors[i]) continue;
    raise_engine_error(*errors[i]);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    py_ref kind{type}, error{value}, where{traceback};
    if (!error) return nullptr;
    py_ref failure{PyObject_CallFunctionObjArgs(record,
                                                PyList_GET_ITEM(paths, static_cast<Py_ssize_t>(i)),
                                                error.get(), nullptr)};
    if (!failure || PyList_Append(out.get(), failure.get()) != 0) return nullptr;
  }
  return out.release();
}

}  // namespace

// read_bar_files(paths, kind, price_coeff, vol_coeff, threads, markets, codes
//                [, time_range, columns, collect])
//   paths: list of str; kind: "day" or "minute"; threads: None for the
//   cores; markets: bytes, one per path, and codes: list of str, or both
//   None for a table of the record columns only; time_range: None or
//   (first, last) seconds, the rows kept; columns: None or a tuple of the
//   indices of the columns kept, in order; collect: a failing file goes into
//   the table's failures as pelqo.table.FileFailure(path, exception)
//   instead of raising.
PyObject* py_read_bar_files(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!bind_bulk(call, &bulk_params::read_bar_files, args, nargs, kwnames)) return nullptr;
    PyObject* paths = call.slots[0];
    if (!PyList_Check(paths)) {
      PyErr_SetString(PyExc_TypeError, "paths must be a list");
      return nullptr;
    }
    reader::bar_files rq;
    const Py_ssize_t n = PyList_GET_SIZE(paths);
    rq.paths.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!to_path(PyList_GET_ITEM(paths, i), rq.paths[static_cast<std::size_t>(i)])) {
        return nullptr;
      }
    }
    static constexpr const char* k_kinds[] = {"day", "minute"};
    std::size_t kind = 0;
    if (!call.choice(1, k_kinds, kind)) return nullptr;
    rq.kind = kind == 0 ? reader::bar_kind::day : reader::bar_kind::minute;
    if (!call.real(2, rq.price_coeff) || !call.real(3, rq.vol_coeff) ||
        !to_threads(call, 4, rq.threads)) {
      return nullptr;
    }
    if (call.given(5) || call.given(6)) {
      rq.with_security = true;
      if (!to_securities(call.slots[5], call.slots[6], std::string::npos, rq.securities)) return nullptr;
      if (rq.securities.size() != rq.paths.size()) {
        PyErr_SetString(PyExc_TypeError, "markets and codes need one entry per path");
        return nullptr;
      }
    }
    if (call.given(7)) {
      PyObject* ends[2];
      long long first = 0, last = 0;
      if (!unpack(call.slots[7], 2, "time_range", ends) ||
          !to_int_in(ends[0], "time_range", -k_no_limit - 1, k_no_limit, first) ||
          !to_int_in(ends[1], "time_range", -k_no_limit - 1, k_no_limit, last)) {
        return nullptr;
      }
      rq.time_range.emplace(first, last);
    }
    std::vector<std::size_t> keep_columns;
    const bool keep = call.given(8);
    if (keep && !to_columns(call.slots[8], bar_schema_width(rq), keep_columns)) return nullptr;
    std::vector<std::optional<engine_error>> file_errors;
    const bool collect = call.given(9) && PyObject_IsTrue(call.slots[9]) == 1;
    if (collect) {
      file_errors.resize(rq.paths.size());
      rq.file_errors = &file_errors;
    }

    std::optional<result<table::table>> outcome = read_interruptible(std::move(rq));
    if (!outcome) return nullptr;
    if (!*outcome) return raise_engine_error(outcome->error());
    table::table t = std::move(*outcome).value();
    if (keep) t = only_columns(std::move(t), keep_columns);
    if (!collect) return wrap_table(std::move(t));
    py_ref failures{file_failures(paths, file_errors)};
    if (!failures) return nullptr;
    return wrap_table(std::move(t), failures.get());
  });
}

}  // namespace pelqo::module
