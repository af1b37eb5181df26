// read_daily_bars and read_minute_bars: the mapped file is walked once and
// every record becomes its dict straight from the mapping.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "module/build.hpp"
#include "module/core/call.hpp"
#include "module/core/entries.hpp"
#include "module/raise.hpp"
#include "module/record_dict.hpp"
#include "module/core/state.hpp"
#include "reader/day_file.hpp"
#include "reader/fault_guard.hpp"
#include "reader/mapped_file.hpp"
#include "reader/minute_file.hpp"

namespace pelqo::module {

namespace {

constexpr double k_default_coeff = 0.01;
// Records walked between hints that the pages behind are done with (1 MiB):
// the file's pages then never add up beside the result being built.
constexpr std::size_t k_release_every = 32768;

// Decodes each whole record and fills its dict, in a list made at its exact
// length. Each dict enters the list before it is filled, so a
// failure half-way releases everything with the list. The mapped bytes are
// read only inside the fault guard: another process may shrink the file
// while we walk it, and that is an error, not the end of the interpreter.
// Records are decoded a block at a time, so the guard's cost spreads over
// many of them and no Python call ever runs inside it.
template <class Record, class Decode>
PyObject* build_records(reader::mapped_file& file, const dict_shape& shape, Decode&& decode) {
  const std::size_t n = reader::bar_record_count(file.size());
  py_ref list{PyList_New(static_cast<Py_ssize_t>(n))};
  if (!list) return nullptr;
  constexpr std::size_t k_block = 256;
  Record block[k_block];
  dict_builder<Record> build(shape);
  for (std::size_t i = 0; i < n; i += k_block) {
    const std::size_t m = std::min(k_block, n - i);
    const std::uint8_t* p = file.data() + i * reader::k_bar_record_size;
    if (!reader::guarded_reads(file.data(), file.size(), [&] {
          for (std::size_t j = 0; j < m; ++j) block[j] = decode(p + j * reader::k_bar_record_size);
        })) {
      return raise_engine_error(reader::file_shrank_error());
    }
    for (std::size_t j = 0; j < m; ++j) {
      PyObject* d = shape.new_dict();
      if (!d) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i + j), d);
      if (!build.fill(d, block[j])) return nullptr;
    }
    if ((i + m) / k_release_every != i / k_release_every) {
      file.done_before((i + m) * reader::k_bar_record_size);
    }
  }
  if (n > 0 && !file.size_unchanged()) return raise_engine_error(reader::file_shrank_error());
  return list.release();
}

PyObject* read_daily(std::string_view path, const reader::day_coeffs& coeffs) {
  auto file = reader::mapped_file::open(path);
  if (!file) return raise_engine_error(file.error());
  const reader::day_scaling scaling{coeffs};
  return build_records<reader::day_bar>(file.value(), state().day_bar, [&](const std::uint8_t* p) {
    return reader::decode_day_bar_unchecked(p, scaling);
  });
}

PyObject* read_minute(std::string_view path) {
  auto file = reader::mapped_file::open(path);
  if (!file) return raise_engine_error(file.error());
  return build_records<reader::minute_bar>(file.value(), state().minute_bar,
                                           reader::decode_minute_bar_unchecked);
}

}  // namespace

PyObject* py_read_daily_bars(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!call.bind_args(state().read_daily_bars, args, nargs, kwnames)) return nullptr;
    std::string_view path;
    reader::day_coeffs coeffs{k_default_coeff, k_default_coeff};
    if (!call.arg(0, to_str, path)) return nullptr;
    // An absent coefficient takes its default; an explicit None is converted
    // (and refused) like any other value.
    if (call.slots[1] && !call.arg(1, to_double, coeffs.price)) return nullptr;
    if (call.slots[2] && !call.arg(2, to_double, coeffs.volume)) return nullptr;
    return read_daily(path, coeffs);
  });
}

PyObject* py_read_minute_bars(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!call.bind_args(state().read_minute_bars, args, nargs, kwnames)) return nullptr;
    std::string_view path;
    if (!call.arg(0, to_str, path)) return nullptr;
    return read_minute(path);
  });
}

}  // namespace pelqo::module
