// ZelClient.get_transaction_data: one dict per tick.
#include <cstdio>

#include "module/build.hpp"
#include "module/call.hpp"
#include "module/entries.hpp"
#include "module/raise.hpp"
#include "network/request_transactions.hpp"
#include "protocol/transactions.hpp"

namespace pelqo::py {

namespace {

arg_spec g_spec{"ZelClient.get_transaction_data()", {"market", "code", "start", "count"}, 4, 4};
record_keys g_keys;

// "hh:mm", each part at least two digits; the hour is not range-checked.
PyObject* time_text(std::uint32_t hour, std::uint32_t minute) noexcept {
  char buf[16];
  std::size_t n;
  if (hour < 100) {
    buf[0] = static_cast<char>('0' + hour / 10);
    buf[1] = static_cast<char>('0' + hour % 10);
    buf[2] = ':';
    buf[3] = static_cast<char>('0' + minute / 10);
    buf[4] = static_cast<char>('0' + minute % 10);
    n = 5;
  } else {
    n = static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%02u:%02u", hour, minute));
  }
  return PyUnicode_FromStringAndSize(buf, static_cast<Py_ssize_t>(n));
}

struct transaction_dicts {
  record_list& out;

  bool operator()(const proto::transaction_record& r) noexcept {
    py_ref d{PyDict_New()};
    PyObject* o = d.get();
    if (!o) return false;
    const auto& k = g_keys;
    if (!put(o, k[0], time_text(r.hour, r.minute)) ||
        !put(o, k[1], PyFloat_FromDouble(r.price)) ||
        !put(o, k[2], PyLong_FromLongLong(r.vol)) ||
        !put(o, k[3], PyLong_FromLongLong(r.num)) ||
        !put(o, k[4], PyLong_FromLongLong(r.buyorsell))) {
      return false;
    }
    out.push(std::move(d));
    return true;
  }
};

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
    if (!g_keys.ready({"time", "price", "vol", "num", "buyorsell"})) return nullptr;
    const proto::bytes_view view(body.value());
    record_list records;
    records.reserve(proto::transaction_records_capacity(view));
    transaction_dicts sink{records};
    proto::parse_transactions_body(view, sink);
    if (PyErr_Occurred()) return nullptr;
    return records.finish();
  });
}

}  // namespace pelqo::py
