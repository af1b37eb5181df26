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

#include "module/bulk/entries.hpp"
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

bool fs_path(PyObject* obj, std::string& out) {
  py_ref bytes;
  if (PyBytes_Check(obj)) {
    bytes = py_ref::borrow(obj);
  } else if (PyUnicode_Check(obj)) {
    bytes = py_ref{PyUnicode_EncodeFSDefault(obj)};
    if (!bytes) return false;
  } else {
    PyErr_SetString(PyExc_TypeError, "paths must be str or bytes");
    return false;
  }
  out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

std::size_t bar_schema_width(const reader::bar_files& rq) {
  return reader::bar_schema(rq.kind, rq.with_security).size();
}

// A tuple of column indices below `width`.
bool column_indices(PyObject* tuple, std::size_t width, std::vector<std::size_t>& out) {
  if (!PyTuple_Check(tuple)) {
    PyErr_SetString(PyExc_TypeError, "columns: a tuple of column indices");
    return false;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
    const Py_ssize_t c = PyLong_AsSsize_t(PyTuple_GET_ITEM(tuple, i));
    if (c == -1 && PyErr_Occurred()) return false;
    if (c < 0 || static_cast<std::size_t>(c) >= width) {
      PyErr_SetString(PyExc_ValueError, "columns: index out of range");
      return false;
    }
    out.push_back(static_cast<std::size_t>(c));
  }
  return true;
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
  py_ref module{PyImport_ImportModule("pelqo.table")};
  if (!module) return nullptr;
  py_ref record{PyObject_GetAttrString(module.get(), "FileFailure")};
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
    py_ref failure{PyObject_CallFunctionObjArgs(record.get(),
                                                PyList_GET_ITEM(paths, static_cast<Py_ssize_t>(i)),
                                                error.get(), nullptr)};
    if (!failure || PyList_Append(out.get(), failure.get()) != 0) return nullptr;
  }
  return out.release();
}

}  // namespace

// read_bar_files(paths, kind, price_coeff, vol_coeff, threads, markets, codes
//                [, time_range, columns, collect])
//   paths: list of str; kind: "day" or "minute"; threads: int (0: the cores);
//   markets: bytes, one per path, and codes: list of str, or both None for a
//   table of the record columns only; time_range: None or (first, last)
//   seconds, the rows kept; columns: None or a tuple of the indices of the
//   columns kept, in order; collect: a failing file goes into the table's
//   failures as pelqo.table.FileFailure(path, exception) instead of raising.
PyObject* py_read_bar_files(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&]() -> PyObject* {
    if ((nargs != 7 && nargs != 10) || !PyList_Check(args[0]) || !PyUnicode_Check(args[1])) {
      PyErr_SetString(PyExc_TypeError,
                      "read_bar_files(paths, kind, price_coeff, vol_coeff, threads, markets, codes"
                      "[, time_range, columns, collect])");
      return nullptr;
    }
    reader::bar_files rq;
    const Py_ssize_t n = PyList_GET_SIZE(args[0]);
    rq.paths.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!fs_path(PyList_GET_ITEM(args[0], i), rq.paths[static_cast<std::size_t>(i)])) {
        return nullptr;
      }
    }
    if (PyUnicode_CompareWithASCIIString(args[1], "day") == 0) {
      rq.kind = reader::bar_kind::day;
    } else if (PyUnicode_CompareWithASCIIString(args[1], "minute") == 0) {
      rq.kind = reader::bar_kind::minute;
    } else {
      PyErr_SetString(PyExc_ValueError, "kind must be 'day' or 'minute'");
      return nullptr;
    }
    rq.price_coeff = PyFloat_AsDouble(args[2]);
    if (rq.price_coeff == -1.0 && PyErr_Occurred()) return nullptr;
    rq.vol_coeff = PyFloat_AsDouble(args[3]);
    if (rq.vol_coeff == -1.0 && PyErr_Occurred()) return nullptr;
    const long threads = PyLong_AsLong(args[4]);
    if (threads == -1 && PyErr_Occurred()) return nullptr;
    rq.threads = threads > 0 ? static_cast<unsigned>(std::min(threads, 1024L)) : 0;
    if (args[5] != Py_None) {
      if (!PyBytes_Check(args[5]) || PyBytes_GET_SIZE(args[5]) != n || !PyList_Check(args[6]) ||
          PyList_GET_SIZE(args[6]) != n) {
        PyErr_SetString(PyExc_TypeError, "markets (bytes) and codes (list) need one entry per path");
        return nullptr;
      }
      rq.with_security = true;
      const auto* m = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(args[5]));
      rq.securities.resize(static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(args[6], i), &len);
        if (!s) return nullptr;
        auto& security = rq.securities[static_cast<std::size_t>(i)];
        security.market = m[i];
        security.code.assign(s, static_cast<std::size_t>(len));
        security.symbol = table::symbol_of(security.market, security.code);
      }
    }

    std::vector<std::size_t> keep_columns;
    std::vector<std::optional<engine_error>> file_errors;
    const bool collect = nargs == 10 && PyObject_IsTrue(args[9]) == 1;
    if (nargs == 10) {
      if (args[7] != Py_None) {
        long long first = 0, last = 0;
        if (!PyArg_ParseTuple(args[7], "LL", &first, &last)) return nullptr;
        rq.time_range.emplace(first, last);
      }
      if (args[8] != Py_None && !column_indices(args[8], bar_schema_width(rq), keep_columns)) {
        return nullptr;
      }
      if (collect) {
        file_errors.resize(rq.paths.size());
        rq.file_errors = &file_errors;
      }
    }

    std::optional<result<table::table>> outcome = read_interruptible(std::move(rq));
    if (!outcome) return nullptr;
    if (!*outcome) return raise_engine_error(outcome->error());
    table::table t = std::move(*outcome).value();
    if (nargs == 10 && args[8] != Py_None) t = only_columns(std::move(t), keep_columns);
    if (!collect) return wrap_table(std::move(t));
    py_ref failures{file_failures(args[0], file_errors)};
    if (!failures) return nullptr;
    return wrap_table(std::move(t), failures.get());
  });
}

}  // namespace pelqo::module
