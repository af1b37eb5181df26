// ZelClient.get_security_bars: one dict per bar, built while the body is
// decoded.
#include "module/build.hpp"
#include "module/core/call.hpp"
#include "module/core/entries.hpp"
#include "module/raise.hpp"
#include "module/core/state.hpp"
#include "network/request_bars.hpp"
#include "protocol/bars.hpp"

namespace pelqo::py {

namespace {

arg_spec k_bars_spec{"ZelClient.get_security_bars()",
                     {"category", "market", "code", "start", "count"},
                     5,
                     5};

}  // namespace

PyObject* py_get_security_bars(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    method_call call;
    if (!call.begin(k_bars_spec, self, args, nargs, kwnames)) return nullptr;
    std::uint16_t category, market, start, count;
    std::string_view code;
    if (!call.arg(0, to_u16, category) || !call.arg(1, to_u16, market) ||
        !call.arg(2, to_str, code) || !call.arg(3, to_u16, start) ||
        !call.arg(4, to_u16, count)) {
      return nullptr;
    }
    const int fd = call.require_connection();
    if (fd < 0) return nullptr;
    auto body = net::request_security_bars(fd, category, market, code, start, count);
    if (!body) return raise_engine_error(body.error());
    dict_list_sink<proto::bar_record> sink(state().bar);
    if (!proto::parse_bars_body(body.value(), category, sink)) return nullptr;
    return sink.finish();
  });
}

}  // namespace pelqo::py
