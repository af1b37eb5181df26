// The pool's work without the network and the threads: answers held in
// memory become table columns through the pool's own code (inflate, the
// bars part of each answer, one join at the end), on the calling thread.
//
//   decode_frames(frames, category) -> rows   frames as the server sends them
//   decode_body(body, category, times) -> rows   one inflated body, `times` times
#include <cstdint>
#include <span>
#include <vector>

#include "module/raise.hpp"
#include "network/connection.hpp"
#include "pool/download_jobs.hpp"

namespace {

using namespace pelqo;

std::span<const std::uint8_t> bytes_of(PyObject* b) {
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b)),
          static_cast<std::size_t>(PyBytes_GET_SIZE(b))};
}

PyObject* decode_frames(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyList_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "decode_frames(frames: list[bytes], category: int)");
    return nullptr;
  }
  const auto category = static_cast<std::uint16_t>(PyLong_AsLong(args[1]));
  std::vector<std::vector<std::uint8_t>> frames;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args[0]); ++i) {
    const auto f = bytes_of(PyList_GET_ITEM(args[0], i));
    frames.emplace_back(f.begin(), f.end());
  }
  std::int64_t rows = 0;
  bool failed = false;
  const pool::security_id security{0, "000001", "sz000001"};
  Py_BEGIN_ALLOW_THREADS
  std::vector<table::table> parts;
  for (const auto& f : frames) {
    if (f.size() < 16) continue;
    std::size_t received = 0;
    auto body = network::read_response(f, received);
    if (!body) {
      failed = true;
      break;
    }
    auto part = pool::bars_part(body.value(), category, security);
    if (!part) {
      failed = true;
      break;
    }
    parts.push_back(std::move(part).value());
  }
  auto joined = table::concatenate(std::move(parts), pool::bars_schema(category));
  if (joined) rows = joined.value().rows;
  failed = failed || !joined;
  Py_END_ALLOW_THREADS
  if (failed) {
    PyErr_SetString(PyExc_ValueError, "a frame did not decode");
    return nullptr;
  }
  return PyLong_FromLongLong(rows);
}

PyObject* decode_body(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3 || !PyBytes_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "decode_body(body: bytes, category: int, times: int)");
    return nullptr;
  }
  const auto body = bytes_of(args[0]);
  const auto category = static_cast<std::uint16_t>(PyLong_AsLong(args[1]));
  const long times = PyLong_AsLong(args[2]);
  std::int64_t rows = 0;
  const pool::security_id security{0, "000001", "sz000001"};
  for (long i = 0; i < times; ++i) {
    auto part = pool::bars_part(body, category, security);
    if (!part) return pelqo::module::raise_engine_error(part.error());
    rows += part.value().rows;
  }
  return PyLong_FromLongLong(rows);
}

PyMethodDef methods[] = {
    {"decode_frames", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode_frames)),
     METH_FASTCALL, nullptr},
    {"decode_body", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode_body)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "pool_floor", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_pool_floor() {
  if (!pelqo::module::import_native_api()) return nullptr;
  return PyModule_Create(&module_def);
}
