// The native half of pelqo.adjust and pelqo.adjust_factors: pelqo/adjust.py
// checks the options and hands over each table as a pelqo.Table or an Arrow
// C stream capsule; the import and the adjustment run with the interpreter
// lock released.
#include <algorithm>
#include <memory>
#include <optional>

#include "module/bulk/args.hpp"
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
PyObject* on_two_tables(const call_args& call, const char* first, const char* second,
                        PyObject* failures, Work&& work) {
  table_input a, b;
  if (!take_input(call.slots[0], first, a) || !take_input(call.slots[1], second, b)) return nullptr;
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
//   since 1970-01-01 or None; threads: None for the cores; failures: the
//   new table's `failures` (the pool's, for a download it adjusts).
PyObject* py_adjust_bars(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!bind_bulk(call, &bulk_params::adjust_bars, args, nargs, kwnames)) return nullptr;
    table::adjust_options o;
    o.forward = PyObject_IsTrue(call.slots[2]) == 1;
    static constexpr const char* k_methods[] = {"ratio", "price"};
    std::size_t method = 0;
    if (!call.choice(3, k_methods, method)) return nullptr;
    o.method = method == 0 ? table::adjust_method::ratio : table::adjust_method::price;
    if (call.given(4)) {
      // A day beyond every bar's anchors as the nearest end of the range does.
      constexpr long long k_far = 1LL << 30;
      long long day = 0;
      if (!to_int_in(call.slots[4], "anchor_day", -k_no_limit, k_no_limit, day)) return nullptr;
      o.anchor_day = static_cast<std::int32_t>(std::clamp(day, -k_far, k_far));
    }
    unsigned workers = 0;
    if (!to_threads(call, 5, workers)) return nullptr;
    PyObject* failures = call.given(6) ? call.slots[6] : nullptr;
    return on_two_tables(call, "bars", "events", failures, [&](const auto& bars, const auto& events) {
      return pool::adjust_bars(bars, *events, o, workers);
    });
  });
}

// adjustment_factors(events, bars)
PyObject* py_adjustment_factors(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!bind_bulk(call, &bulk_params::adjustment_factors, args, nargs, kwnames)) return nullptr;
    return on_two_tables(call, "events", "bars", nullptr, [](const auto& events, const auto& bars) {
      return table::adjustment_factors(*events, *bars);
    });
  });
}

}  // namespace pelqo::module
