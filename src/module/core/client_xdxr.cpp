// ZelClient.get_xdxr_info: one dict per event, its keys chosen by category.
#include "module/core/call.hpp"
#include "module/core/entries.hpp"
#include "module/raise.hpp"
#include "module/core/xdxr_dicts.hpp"
#include "network/request_xdxr.hpp"

namespace pelqo::py {

namespace {
arg_spec g_spec{"ZelClient.get_xdxr_info()", {"market", "code"}, 2, 2};
}  // namespace

PyObject* py_get_xdxr_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    method_call call;
    if (!call.begin(g_spec, self, args, nargs, kwnames)) return nullptr;
    std::uint8_t market;
    std::string_view code;
    if (!call.arg(0, to_u8, market) || !call.arg(1, to_str, code)) return nullptr;
    const int fd = call.require_connection();
    if (fd < 0) return nullptr;

    auto body = net::request_xdxr_info(fd, market, code);
    if (!body) return raise_engine_error(body.error());
    return xdxr_list(body.value());
  });
}

}  // namespace pelqo::py
