// A test-only extension that exposes the text decoders to pytest, so that
// Python's own codecs and the index files can serve as oracles.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "protocol/codecs.hpp"
#include "text/decode.hpp"

namespace {

template <std::string (*Decode)(const std::uint8_t*, std::size_t)>
PyObject* decode(PyObject*, PyObject* arg) {
  Py_buffer view;
  if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return nullptr;
  // An exact-size copy, so that a read past the end is a read past a heap block.
  std::string copy(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  std::string text;
  try {
    text = Decode(reinterpret_cast<const std::uint8_t*>(copy.data()), copy.size());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
    return nullptr;
  }
  // Strict: the decoders must only ever produce valid UTF-8.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

PyMethodDef k_methods[] = {
    {"gbk", decode<pelqo::text::decode_server_text>, METH_O, nullptr},
    {"utf8", decode<pelqo::text::decode_utf8_lossy>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef k_module = {PyModuleDef_HEAD_INIT, "textprobe", nullptr, -1, k_methods,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_textprobe() { return PyModule_Create(&k_module); }
