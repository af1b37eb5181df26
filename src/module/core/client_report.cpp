// ZelClient.get_report_file: one chunk of a server-side file per call.
#include "module/core/client_report.hpp"

#include "module/core/call.hpp"
#include "module/core/entries.hpp"
#include "module/raise.hpp"
#include "network/request_report.hpp"
#include "protocol/report.hpp"

namespace pelqo::py {
namespace {

arg_spec g_report_spec{"ZelClient.get_report_file()", {"filename", "offset"}, 2, 2};

}  // namespace

PyObject* report_result(proto::bytes_view body) noexcept {
  const auto chunk = proto::parse_report_body(body);
  py_ref leading{PyLong_FromUnsignedLong(chunk.leading)};
  if (!leading) return nullptr;
  // The one copy: straight from the body into the bytes object.
  py_ref data{PyBytes_FromStringAndSize(reinterpret_cast<const char*>(chunk.data.data()),
                                        static_cast<Py_ssize_t>(chunk.data.size()))};
  if (!data) return nullptr;
  PyObject* pair = PyTuple_New(2);
  if (!pair) return nullptr;
  PyTuple_SET_ITEM(pair, 0, leading.release());
  PyTuple_SET_ITEM(pair, 1, data.release());
  return pair;
}

PyObject* py_get_report_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    method_call call;
    if (!call.begin(g_report_spec, self, args, nargs, kwnames)) return nullptr;
    std::string_view filename;
    std::uint32_t offset = 0;
    if (!call.arg(0, to_str, filename) || !call.arg(1, to_u32, offset)) return nullptr;
    const int fd = call.require_connection();
    if (fd < 0) return nullptr;

    auto body = net::request_report_file(fd, filename, offset);
    if (!body) return raise_engine_error(body.error());
    return report_result(body.value());
  });
}

}  // namespace pelqo::py
