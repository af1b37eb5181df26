// read_daily_bars and read_minute_bars: the mapped file is walked once and
// every record becomes its dict straight from the mapping.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "module/build.hpp"
#include "module/call.hpp"
#include "module/entries.hpp"
#include "module/raise.hpp"
#include "reader/day_file.hpp"
#include "reader/fault_guard.hpp"
#include "reader/mapped_file.hpp"
#include "reader/minute_file.hpp"

namespace pelqo::py {

namespace {

constexpr double k_default_coeff = 0.01;
// Records walked between hints that the pages behind are done with (1 MiB):
// the file's pages then never add up beside the result being built.
constexpr std::size_t k_release_every = 32768;

arg_spec daily_spec{"read_daily_bars()", {"filepath", "price_coeff", "vol_coeff"}, 3, 1};
arg_spec minute_spec{"read_minute_bars()", {"filepath"}, 1, 1};

// One record shape: its interned keys and a dict holding them (values None)
// that each record copies. Copying the template and replacing its values
// measured faster than a new dict and seven inserts.
class record_shape {
 public:
  bool ready(std::initializer_list<const char*> names) noexcept {
    if (template_) return true;
    if (!keys_.ready(names)) return false;
    py_ref d{PyDict_New()};
    if (!d) return false;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (PyDict_SetItem(d.get(), keys_[i], Py_None) != 0) return false;
    }
    template_ = d.release();
    return true;
  }
  PyObject* key(std::size_t i) const noexcept { return keys_[i]; }
  PyObject* new_record() const noexcept { return PyDict_Copy(template_); }

 private:
  record_keys keys_;
  PyObject* template_ = nullptr;  // kept for the life of the process
};

record_shape daily_shape;
record_shape minute_shape;

// The date texts are ASCII by construction, so ascii_str makes their str.

// Decodes each whole record and calls fill(dict, record) into a list made at
// its exact length. Each dict enters the list before it is filled, so a
// failure half-way releases everything with the list. The mapped bytes are
// read only inside the fault guard: another process may shrink the file
// while we walk it, and that is an error, not the end of the interpreter.
// Records are decoded a block at a time, so the guard's cost spreads over
// many of them and no Python call ever runs inside it.
template <class Decode, class Fill>
PyObject* build_records(reader::mapped_file& file, const record_shape& shape, Decode&& decode,
                        Fill&& fill) {
  const std::size_t n = reader::bar_record_count(file.size());
  py_ref list{PyList_New(static_cast<Py_ssize_t>(n))};
  if (!list) return nullptr;
  constexpr std::size_t k_block = 256;
  decltype(decode(file.data())) block[k_block];
  for (std::size_t i = 0; i < n; i += k_block) {
    const std::size_t m = std::min(k_block, n - i);
    const std::uint8_t* p = file.data() + i * reader::k_bar_record_size;
    if (!reader::guarded_reads(file.data(), file.size(), [&] {
          for (std::size_t j = 0; j < m; ++j) block[j] = decode(p + j * reader::k_bar_record_size);
        })) {
      return raise_engine_error(reader::file_shrank_error());
    }
    for (std::size_t j = 0; j < m; ++j) {
      PyObject* d = shape.new_record();
      if (!d) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i + j), d);
      if (!fill(d, block[j])) return nullptr;
    }
    if ((i + m) / k_release_every != i / k_release_every) {
      file.done_before((i + m) * reader::k_bar_record_size);
    }
  }
  if (n > 0 && !file.size_unchanged()) return raise_engine_error(reader::file_shrank_error());
  return list.release();
}

PyObject* read_daily(std::string_view path, double price_coeff, double vol_coeff) {
  if (!daily_shape.ready({"date", "open", "high", "low", "close", "amount", "volume"})) return nullptr;
  auto file = reader::mapped_file::open(path);
  if (!file) return raise_engine_error(file.error());
  const record_shape& s = daily_shape;
  return build_records(file.value(), s, reader::decode_day_record_unchecked,
                       [&](PyObject* d, const reader::day_record& r) noexcept {
    char text[reader::k_bar_text_capacity];
    const std::size_t len = reader::format_day_date(r.date, text);
    // Each integer field becomes a double before it is scaled.
    return put(d, s.key(0), ascii_str(text, len)) &&
           put(d, s.key(1), PyFloat_FromDouble(static_cast<double>(r.open) * price_coeff)) &&
           put(d, s.key(2), PyFloat_FromDouble(static_cast<double>(r.high) * price_coeff)) &&
           put(d, s.key(3), PyFloat_FromDouble(static_cast<double>(r.low) * price_coeff)) &&
           put(d, s.key(4), PyFloat_FromDouble(static_cast<double>(r.close) * price_coeff)) &&
           put(d, s.key(5), PyFloat_FromDouble(static_cast<double>(r.amount))) &&
           put(d, s.key(6), PyFloat_FromDouble(static_cast<double>(r.volume) * vol_coeff));
  });
}

PyObject* read_minute(std::string_view path) {
  if (!minute_shape.ready({"datetime", "open", "high", "low", "close", "amount", "volume"})) {
    return nullptr;
  }
  auto file = reader::mapped_file::open(path);
  if (!file) return raise_engine_error(file.error());
  const record_shape& s = minute_shape;
  return build_records(file.value(), s, reader::decode_minute_record_unchecked,
                       [&](PyObject* d, const reader::minute_record& r) noexcept {
    char text[reader::k_bar_text_capacity];
    const std::size_t len = reader::format_minute_datetime(r.date, r.time, text);
    return put(d, s.key(0), ascii_str(text, len)) &&
           put(d, s.key(1), PyFloat_FromDouble(static_cast<double>(r.open))) &&
           put(d, s.key(2), PyFloat_FromDouble(static_cast<double>(r.high))) &&
           put(d, s.key(3), PyFloat_FromDouble(static_cast<double>(r.low))) &&
           put(d, s.key(4), PyFloat_FromDouble(static_cast<double>(r.close))) &&
           put(d, s.key(5), PyFloat_FromDouble(static_cast<double>(r.amount))) &&
           put(d, s.key(6), PyFloat_FromDouble(static_cast<double>(r.volume)));
  });
}

}  // namespace

PyObject* py_read_daily_bars(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!call.bind_args(daily_spec, args, nargs, kwnames)) return nullptr;
    std::string_view path;
    double price_coeff = k_default_coeff;
    double vol_coeff = k_default_coeff;
    if (!call.arg(0, to_str, path)) return nullptr;
    // An absent coefficient takes its default; an explicit None is converted
    // (and refused) like any other value.
    if (call.slots[1] && !call.arg(1, to_double, price_coeff)) return nullptr;
    if (call.slots[2] && !call.arg(2, to_double, vol_coeff)) return nullptr;
    return read_daily(path, price_coeff, vol_coeff);
  });
}

PyObject* py_read_minute_bars(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!call.bind_args(minute_spec, args, nargs, kwnames)) return nullptr;
    std::string_view path;
    if (!call.arg(0, to_str, path)) return nullptr;
    return read_minute(path);
  });
}

}  // namespace pelqo::py
