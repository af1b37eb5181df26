// _write_text: a Table as CSV or JSON into a file descriptor or a binary
// file object. Runs of rows are formatted on native threads with the
// interpreter lock released and written in order, a batch at a time, so the
// text never has to exist whole; between batches the signal handlers run,
// and one that raises (Ctrl-C) ends the export with its exception.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/bulk/args.hpp"
#include "module/bulk/entries.hpp"
#include "module/bulk/table_object.hpp"
#include "module/raise.hpp"
#include "pool/parallel.hpp"
#include "pool/text_runs.hpp"

namespace pelqo::module {

namespace {

// Runs formatted at once: the text held at a time stays near 12 MiB.
constexpr unsigned k_text_threads = 8;

// Writes all of `text` through `file.write`, which may take less than all
// (a raw file). False with an exception set.
bool write_object(PyObject* file, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    py_ref chunk{PyBytes_FromStringAndSize(text.data() + done,
                                           static_cast<Py_ssize_t>(text.size() - done))};
    if (!chunk) return false;
    py_ref wrote{PyObject_CallMethod(file, "write", "O", chunk.get())};
    if (!wrote) return false;
    if (wrote.get() == Py_None) return true;  // a writer that does not count takes it all
    const Py_ssize_t n = PyLong_AsSsize_t(wrote.get());
    if (n < 0) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_OSError, "write() returned a negative count");
      return false;
    }
    done += std::min(static_cast<std::size_t>(n), text.size() - done);
    if (n == 0) {
      PyErr_SetString(PyExc_OSError, "write() took no bytes");
      return false;
    }
  }
  return true;
}

bool names_of(PyObject* tuple, std::vector<std::string>& out) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(tuple, i), &len);
    if (!s) return false;
    out.emplace_back(s, static_cast<std::size_t>(len));
  }
  return true;
}

}  // namespace

// _write_text(table, format, columns, names, out)
//   format: "csv" or "json"; columns: tuple of column indices; names: tuple
//   of str, one per index; out: an int file descriptor or an object with a
//   binary write().
PyObject* py_write_text(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!bind_bulk(call, &bulk_params::write_text, args, nargs, kwnames)) return nullptr;
    std::shared_ptr<const table::table> t = native_table(call.slots[0]);
    if (!t || !PyTuple_Check(call.slots[3]) ||
        !PyTuple_Check(call.slots[2]) ||
        PyTuple_GET_SIZE(call.slots[2]) != PyTuple_GET_SIZE(call.slots[3])) {
      PyErr_SetString(PyExc_TypeError, "_write_text(table, format, columns, names, out)");
      return nullptr;
    }
    table::text_layout layout;
    static constexpr const char* k_formats[] = {"csv", "json"};
    std::size_t format = 0;
    if (!call.choice(1, k_formats, format)) return nullptr;
    if (format == 1) layout.format = table::text_format::json;
    if (!to_columns(call.slots[2], t->columns.size(), layout.columns) ||
        !names_of(call.slots[3], layout.names)) {
      return nullptr;
    }
    PyObject* out = call.slots[4];
    int fd = -1;
    PyObject* file = nullptr;
    if (PyLong_Check(out)) {
      long long n = 0;
      if (!to_int_in(out, "a file descriptor", 0, INT_MAX, n)) return nullptr;
      fd = static_cast<int>(n);
    } else {
      file = out;
    }

    // Head and tail are small: written with the lock held.
    auto emit = [&](std::string_view text) -> bool {
      if (file) return write_object(file, text);
      const int err = pool::write_all(fd, text);
      if (err) raise_engine_error(engine_error::os(err));
      return err == 0;
    };
    if (!emit(table::text_head(layout))) return nullptr;
    // Without columns there are no rows to write (as a list of rows has none).
    const std::int64_t rows = layout.columns.empty() ? 0 : t->rows;
    std::vector<table::buffer> runs(std::min(pool::default_threads(), k_text_threads));
    for (std::int64_t begin = 0; begin < rows;
         begin += pool::k_text_run_rows * static_cast<std::int64_t>(runs.size())) {
      pool::text_batch batch;
      int err = 0;
      Py_BEGIN_ALLOW_THREADS
      batch = pool::format_text_batch(*t, layout, begin, rows, runs);
      for (std::size_t i = 0; fd >= 0 && i < batch.formatted && err == 0; ++i) {
        err = pool::write_all(fd, pool::text_of(runs[i]));
      }
      Py_END_ALLOW_THREADS
      if (err) return raise_engine_error(engine_error::os(err));
      for (std::size_t i = 0; file && i < batch.formatted; ++i) {
        if (!write_object(file, pool::text_of(runs[i]))) return nullptr;
      }
      if (batch.error) return raise_engine_error(*batch.error);
      if (PyErr_CheckSignals() < 0) return nullptr;
    }
    if (!emit(table::text_tail(layout, rows))) return nullptr;
    Py_RETURN_NONE;
  });
}

}  // namespace pelqo::module
