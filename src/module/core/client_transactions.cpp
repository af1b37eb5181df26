// ZelClient.get_transaction_data: one dict per tick.
#include "module/core/call.hpp"
#include "module/core/entries.hpp"
#include "module/raise.hpp"
#include "module/core/transaction_dicts.hpp"
#include "network/request_transactions.hpp"

namespace pelqo::py {

namespace {
arg_spec g_spec{"ZelClient.get_transaction_data()", {"market", "code", "start", "count"}, 4, 4};
}  // namespace

PyObject* py_get_transaction_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    method_call call;
    if (!call.begin(g_spec, self, args, nargs, kwnames)) return nullptr;
    std::uint16_t market, start, count;
    std::string_view code;
    if (!call.arg(0, to_u16, market) || !call.arg(1, to_str, code) ||
        !call.arg(2, to_u16, start) || !call.arg(3, to_u16, count)) {
      return nullptr;
    }
    const int fd = call.require_connection();
    if (fd < 0) return nullptr;

    auto body = net::request_transaction_data(fd, market, code, start, count);
    if (!body) return raise_engine_error(body.error());
    return transaction_list(body.value());
  });
}

}  // namespace pelqo::py
