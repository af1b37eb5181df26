// ZelClient.get_security_quotes: one snapshot dict per record.
#include "module/core/call.hpp"
#include "module/core/entries.hpp"
#include "module/core/quote_dicts.hpp"
#include "module/raise.hpp"
#include "network/request_quotes.hpp"

namespace pelqo::py {

namespace {
arg_spec g_spec{"ZelClient.get_security_quotes()", {"stock_list"}, 1, 1};
}  // namespace

PyObject* py_get_security_quotes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    method_call call;
    if (!call.begin(g_spec, self, args, nargs, kwnames)) return nullptr;
    market_code_list stocks;
    if (!call.arg(0, to_market_code_pairs, stocks)) return nullptr;
    const int fd = call.require_connection();
    if (fd < 0) return nullptr;
    // An empty list asks for nothing: no packet is sent. A list too long for
    // one request is refused by the exchange before anything is sent.
    if (stocks.empty()) return PyList_New(0);

    auto body = net::request_security_quotes(fd, stocks);
    if (!body) return raise_engine_error(body.error());
    return quote_list(body.value());
  });
}

}  // namespace pelqo::py
