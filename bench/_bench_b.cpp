// Bench-only extension: runs the result builders of the finance, company
// and report calls on a body held in memory, without a connection, so the
// parse can be timed on its own. Built by bench_requests_b.py; never shipped.
#include "module/core/client_company.hpp"
#include "module/core/client_finance.hpp"
#include "module/core/client_report.hpp"
#include "module/build.hpp"
#include "module/raise.hpp"
#include "protocol/codecs.hpp"
#include "protocol/company.hpp"

namespace {

using namespace pelqo;

bool body_of(PyObject* o, proto::bytes_view& out) {
  if (!PyBytes_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "body must be bytes");
    return false;
  }
  out = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
         static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
  return true;
}

PyObject* finance(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  proto::bytes_view body;
  if (nargs != 3 || !body_of(args[0], body)) return nullptr;
  const auto market = static_cast<std::uint8_t>(PyLong_AsUnsignedLong(args[1]));
  return py::finance_result(body, market, args[2]);
}

PyObject* category(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  proto::bytes_view body;
  if (nargs != 1 || !body_of(args[0], body)) return nullptr;
  return py::guarded([&] { return py::company_category_result(body); });
}

PyObject* content(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  proto::bytes_view body;
  if (nargs != 1 || !body_of(args[0], body)) return nullptr;
  return py::guarded([&]() -> PyObject* {
    const auto raw = proto::company_content_bytes(body);
    const std::string text = proto::decode_gbk_text(raw.data(), raw.size());
    return py::str_from_utf8(text.data(), text.size());
  });
}

PyObject* report(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  proto::bytes_view body;
  if (nargs != 1 || !body_of(args[0], body)) return nullptr;
  return py::report_result(body);
}

PyMethodDef methods[] = {
    {"finance", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finance)), METH_FASTCALL, nullptr},
    {"category", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(category)), METH_FASTCALL, nullptr},
    {"content", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(content)), METH_FASTCALL, nullptr},
    {"report", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(report)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_bench_b", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__bench_b() { return PyModule_Create(&module_def); }
