// The native half of reading data that other libraries hold: rows of Arrow
// record batches (pyarrow's, from memory-mapped store files) as one Table.
// Rows that are one run of one batch are lent in place (the Table holds the
// batch, and so the mapping, until its last column goes); other reads are
// gathered, every column on its own thread with the interpreter lock
// released.
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "module/bulk/args.hpp"
#include "module/bulk/entries.hpp"
#include "module/bulk/table_object.hpp"
#include "module/raise.hpp"
#include "pool/parallel.hpp"
#include "table/arrow_gather.hpp"

namespace pelqo::module {

namespace {

// Below this many values a gather is quicker on the calling thread alone
// than the threads take to start.
constexpr std::int64_t k_parallel_values = 1 << 20;

// One batch moved out of its capsules; released when this goes.
struct owned_batch {
  ArrowSchema schema{};
  ArrowArray array{};
  owned_batch() = default;
  owned_batch(const owned_batch&) = delete;
  owned_batch& operator=(const owned_batch&) = delete;
  ~owned_batch() {
    if (schema.release) schema.release(&schema);
    if (array.release) array.release(&array);
  }
};

template <class Struct>
bool take_capsule(PyObject* capsule, const char* name, Struct& out) {
  auto* p = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
  if (!p) return false;
  if (!p->release) {
    PyErr_Format(PyExc_ValueError, "the %s capsule was released already", name);
    return false;
  }
  // The C data interface's move: copy the struct, mark the source released.
  out = *p;
  p->release = nullptr;
  return true;
}

bool take_batch(PyObject* obj, owned_batch& out) {
  py_ref pair{PyObject_CallMethod(obj, "__arrow_c_array__", nullptr)};
  if (!pair) return false;
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "__arrow_c_array__() must return a (schema, array) pair");
    return false;
  }
  return take_capsule(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema", out.schema) &&
         take_capsule(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array", out.array);
}

bool read_ranges(PyObject* obj, std::vector<table::row_range>& out) {
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) return false;
  const bool int64 = view.itemsize == 8 && view.format &&
                     (std::strcmp(view.format, "q") == 0 || std::strcmp(view.format, "l") == 0 ||
                      std::strcmp(view.format, "<q") == 0 || std::strcmp(view.format, "=q") == 0);
  const auto count = static_cast<std::size_t>(view.len) / 8;
  if (!int64 || count % 3 != 0) {
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_ValueError, "ranges are int64 triples (batch, start, stop)");
    return false;
  }
  out.resize(count / 3);
  if (count > 0) std::memcpy(out.data(), view.buf, count * 8);
  PyBuffer_Release(&view);
  return true;
}

}  // namespace

// gather_batches(batches, ranges, lend=True): batches is a list of objects
// with __arrow_c_array__ (pyarrow.RecordBatch), all of one schema; ranges is
// None (every row of every batch, in order) or a buffer of int64 triples;
// lend false copies a single run too.
PyObject* py_gather_batches(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!bind_bulk(call, &bulk_params::gather_batches, args, nargs, kwnames)) return nullptr;
    PyObject* list = call.slots[0];
    if (!PyList_Check(list)) {
      PyErr_SetString(PyExc_TypeError, "batches must be a list");
      return nullptr;
    }
    const int lend = call.slots[2] ? PyObject_IsTrue(call.slots[2]) : 1;
    if (lend < 0) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) {
      PyErr_SetString(PyExc_ValueError, "gather_batches needs at least one batch (its schema)");
      return nullptr;
    }
    std::vector<std::shared_ptr<owned_batch>> owned;
    std::vector<const ArrowArray*> batches;
    std::vector<table::imported_column> columns;
    for (Py_ssize_t i = 0; i < n; ++i) {
      owned_batch& b = *owned.emplace_back(std::make_shared<owned_batch>());
      if (!take_batch(PyList_GET_ITEM(list, i), b)) return nullptr;
      auto cols = table::import_schema(b.schema);
      if (!cols) return raise_engine_error(cols.error());
      if (i == 0) {
        columns = std::move(cols).value();
      } else if (!table::same_columns(columns, cols.value())) {
        PyErr_Format(PyExc_ValueError, "batch %zd's columns differ from the first batch's", i);
        return nullptr;
      }
      batches.push_back(&b.array);
    }
    std::vector<table::row_range> ranges;
    if (!call.given(1)) {
      for (std::size_t i = 0; i < batches.size(); ++i) {
        ranges.push_back({static_cast<std::int64_t>(i), 0, batches[i]->length});
      }
    } else if (!read_ranges(call.slots[1], ranges)) {
      return nullptr;
    }
    auto rows = table::check_ranges(batches, columns.size(), ranges);
    if (!rows) return raise_engine_error(rows.error());
    ranges = table::join_adjacent(ranges);

    std::vector<std::optional<result<table::column>>> made(columns.size());
    // Columns that are not lent are gathered in parts, all of them on every
    // thread at once: one text column alone takes longer than the rest.
    std::vector<table::column_gather> gathers;
    std::vector<std::size_t> gathered;                      // their columns
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // (gather, part)
    Py_BEGIN_ALLOW_THREADS
    try {
      gathers.reserve(columns.size());
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (lend && ranges.size() == 1) {
          const auto b = static_cast<std::size_t>(ranges[0].batch);
          auto lent = table::lend_column(columns[i], i, *batches[b], ranges[0], owned[b]);
          if (lent) {
            made[i].emplace(std::move(*lent));
            continue;
          }
        }
        table::column_gather& g = gathers.emplace_back();
        if (auto failed = g.begin(columns[i], i, batches, ranges, rows.value())) {
          made[i].emplace(std::move(*failed));
          gathers.pop_back();
          continue;
        }
        gathered.push_back(i);
        for (std::size_t p = 0; p < g.parts(); ++p) parts.emplace_back(gathers.size() - 1, p);
      }
      const bool wide =
          rows.value() * static_cast<std::int64_t>(gathered.size()) >= k_parallel_values;
      const unsigned threads = wide ? pool::default_threads() : 1;
      pool::run_parallel(parts.size(), threads, [&](std::size_t k) noexcept {
        gathers[parts[k].first].fill(parts[k].second);
      });
      pool::run_parallel(gathers.size(), threads, [&](std::size_t k) noexcept {
        try {
          made[gathered[k]].emplace(std::move(gathers[k]).finish());
        } catch (const std::bad_alloc&) {
          made[gathered[k]].emplace(table::out_of_memory());
        }
      });
    } catch (const std::bad_alloc&) {
      for (auto& c : made) {
        if (!c) c.emplace(table::out_of_memory());
      }
    }
    Py_END_ALLOW_THREADS

    table::table t;
    t.rows = rows.value();
    for (auto& c : made) {
      if (!*c) return raise_engine_error(c->error());
      t.columns.push_back(std::move(*c).value());
    }
    return wrap_table(std::move(t));
  });
}

}  // namespace pelqo::module
