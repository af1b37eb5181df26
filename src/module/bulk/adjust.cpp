// The native half of pelqo.adjust and pelqo.adjust_factors: pelqo/adjust.py
// checks the options and hands over each table as a pelqo.Table or an Arrow
// C stream capsule; the import and the adjustment run with the interpreter
// lock released.
#include <algorithm>
#include <memory>
#include <optional>

#include "module/bulk/entries.hpp"
#include "module/bulk/table_object.hpp"
#include "module/raise.hpp"
#include "pool/adjust_bars.hpp"
#include "table/arrow_import.hpp"

namespace pelqo::module {

namespace {

// A table argument: a pelqo.Table (shared as it is) or a stream capsule
// (moved out of the capsule here, read natively later).
struct table_input {
  std::shared_ptr<const table::table> t;
  ArrowArrayStream stream{};

  ~table_input() {
    if (stream.release) stream.release(&stream);
  }
  // Reads the stream when there is one; call without the interpreter lock.
  std::optional<engine_error> load() noexcept {
    if (t) return std::nullopt;
    ArrowArrayStream s = stream;
    stream.release = nullptr;
    auto r = table::import_stream(&s);
    if (!r) return std::move(r).error();
    try {
      t = std::make_shared<const table::table>(std::move(r).value());
    } catch (...) {
      return table::out_of_memory();
    }
    return std::nullopt;
  }
};

bool take_input(PyObject* obj, const char* what, table_input& in) noexcept {
  if ((in.t = native_table(obj))) return true;
  if (PyCapsule_IsValid(obj, "arrow_array_stream")) {
    auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(obj, "arrow_array_stream"));
    if (!s || !s->release) {
      PyErr_Format(PyExc_ValueError, "%s: the Arrow stream was consumed already", what);
      return false;
    }
    in.stream = *s;
    s->release = nullptr;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s: a pelqo.Table or an Arrow stream capsule, not %.100s", what,
               Py_TYPE(obj)->tp_name);
  return false;
}

// Takes the two table arguments, then, with the interpreter lock released,
// reads any stream among them and runs `work(a, b)` on the two tables; wraps
// the result (with `failures`, borrowed, when not null) or raises.
template <class Work>
PyObject* on_two_tables(PyObject* const* args, const char* first, const char* second,
                        PyObject* failures, Work&& work) {
  table_input a, b;
  if (!take_input(args[0], first, a) || !take_input(args[1], second, b)) return nullptr;
  std::optional<result<table::table>> out;
  Py_BEGIN_ALLOW_THREADS
  if (auto e = a.load()) {
    out.emplace(std::move(*e));
  } else if (auto f = b.load()) {
    out.emplace(std::move(*f));
  } else {
    out.emplace(work(a.t, b.t));
  }
  Py_END_ALLOW_THREADS
  if (!*out) return raise_engine_error(out->error());
  return wrap_table(std::move(*out).value(), failures);
}

}  // namespace

// adjust_bars(bars, events, forward, method, anchor_day, threads[, failures])
//   forward: bool (qfq); method: "ratio" or "price"; anchor_day: int days
//   since 1970-01-01 or None; threads: int (0: the cores); failures: the
//   new table's `failures` (the pool's, for a download it adjusts).
PyObject* py_adjust_bars(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&]() -> PyObject* {
    if (nargs < 6 || nargs > 7 || !PyUnicode_Check(args[3])) {
      PyErr_SetString(PyExc_TypeError,
                      "adjust_bars(bars, events, forward, method, anchor_day, threads[, failures])");
      return nullptr;
    }
    table::adjust_options o;
    o.forward = PyObject_IsTrue(args[2]) == 1;
    if (PyUnicode_CompareWithASCIIString(args[3], "ratio") == 0) {
      o.method = table::adjust_method::ratio;
    } else if (PyUnicode_CompareWithASCIIString(args[3], "price") == 0) {
      o.method = table::adjust_method::price;
    } else {
      PyErr_SetString(PyExc_ValueError, "method must be 'ratio' or 'price'");
      return nullptr;
    }
    if (args[4] != Py_None) {
      const long day = PyLong_AsLong(args[4]);
      if (day == -1 && PyErr_Occurred()) return nullptr;
      o.anchor_day = static_cast<std::int32_t>(std::clamp(day, -(1L << 30), 1L << 30));
    }
    const long threads = PyLong_AsLong(args[5]);
    if (threads == -1 && PyErr_Occurred()) return nullptr;
    const unsigned workers = threads > 0 ? static_cast<unsigned>(std::min(threads, 1024L)) : 0;
    PyObject* failures = nargs == 7 && args[6] != Py_None ? args[6] : nullptr;
    return on_two_tables(args, "bars", "events", failures, [&](const auto& bars, const auto& events) {
      return pool::adjust_bars(bars, *events, o, workers);
    });
  });
}

// adjustment_factors(events, bars)
PyObject* py_adjustment_factors(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&]() -> PyObject* {
    if (nargs != 2) {
      PyErr_SetString(PyExc_TypeError, "adjustment_factors(events, bars)");
      return nullptr;
    }
    return on_two_tables(args, "events", "bars", nullptr, [](const auto& events, const auto& bars) {
      return table::adjustment_factors(*events, *bars);
    });
  });
}

}  // namespace pelqo::module
