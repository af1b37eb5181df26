// ZelClient.get_security_bars: one dict per bar, built while the body is
// decoded.
#include "module/build.hpp"
#include "module/call.hpp"
#include "module/entries.hpp"
#include "module/raise.hpp"
#include "network/request_bars.hpp"
#include "protocol/bars.hpp"

namespace pelqo::py {

namespace {

arg_spec k_bars_spec{"ZelClient.get_security_bars()",
                     {"category", "market", "code", "start", "count"},
                     5,
                     5};

record_keys k_bar_keys;

// Every bar dict starts as a copy of this one (the keys in their order, None
// values): copying a finished table is cheaper than growing a new dict.
PyObject* bar_template() noexcept {
  static PyObject* tmpl = nullptr;
  if (tmpl) return tmpl;
  if (!k_bar_keys.ready({"datetime", "open", "high", "low", "close", "vol", "amount"})) {
    return nullptr;
  }
  py_ref d{PyDict_New()};
  if (!d) return nullptr;
  for (std::size_t i = 0; i < k_bar_keys.size(); ++i) {
    if (PyDict_SetItem(d.get(), k_bar_keys[i], Py_None) < 0) return nullptr;
  }
  tmpl = d.release();
  return tmpl;
}

class bar_dicts {
 public:
  explicit bar_dicts(PyObject* tmpl) noexcept : tmpl_(tmpl) {}
  void reserve(std::size_t n) { list_.reserve(n); }

  bool operator()(const proto::bar_record& r) {
    py_ref d{PyDict_Copy(tmpl_)};
    if (!d) return false;
    char text[proto::k_bar_datetime_text_max];
    const std::size_t len = proto::format_bar_datetime(r.datetime, text);
    PyObject* o = d.get();
    if (!put(o, k_bar_keys[0], ascii_str(text, len)) ||
        !put(o, k_bar_keys[1], PyFloat_FromDouble(r.open)) ||
        !put(o, k_bar_keys[2], PyFloat_FromDouble(r.high)) ||
        !put(o, k_bar_keys[3], PyFloat_FromDouble(r.low)) ||
        !put(o, k_bar_keys[4], PyFloat_FromDouble(r.close)) ||
        !put(o, k_bar_keys[5], PyFloat_FromDouble(r.vol)) ||
        !put(o, k_bar_keys[6], PyFloat_FromDouble(r.amount))) {
      return false;
    }
    list_.push(std::move(d));
    return true;
  }

  PyObject* finish() noexcept { return list_.finish(); }

 private:
  PyObject* tmpl_;
  record_list list_;
};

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
    PyObject* tmpl = bar_template();
    if (!tmpl) return nullptr;
    bar_dicts sink(tmpl);
    if (!proto::parse_bars_body(body.value(), category, sink)) return nullptr;
    return sink.finish();
  });
}

}  // namespace pelqo::py
