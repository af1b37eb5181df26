// ZelClient.get_finance_info: the financial summary as one flat dict.
#include "module/core/client_finance.hpp"

#include "module/build.hpp"
#include "module/core/call.hpp"
#include "module/core/entries.hpp"
#include "module/raise.hpp"
#include "network/request_finance.hpp"
#include "protocol/finance.hpp"

namespace pelqo::py {
namespace {

arg_spec g_finance_spec{"ZelClient.get_finance_info()", {"market", "code"}, 2, 2};

// market, code, liutongguben, the four integers, then the figures in wire order.
record_keys g_finance_keys;
constexpr std::size_t k_first_figure_key = 7;

bool finance_keys_ready() noexcept {
  return g_finance_keys.ready({
      "market", "code", "liutongguben", "province", "industry", "updated_date", "ipo_date",
      "zongguben", "guojiagu", "faqirenfarengu", "farengu", "bgu", "hgu", "zhigonggu",
      "zongzichan", "liudongzichan", "gudingzichan", "wuxingzichan", "gudongrenshu",
      "liudongfuzhai", "changqifuzhai", "zibengongjijin", "jingzichan", "zhuyingshouru",
      "zhuyinglirun", "yingshouzhangkuan", "yingyelirun", "touzishouyu", "jingyingxianjinliu",
      "zongxianjinliu", "cunhuo", "lirunzonghe", "shuihoulirun", "jinglirun", "weifenpeilirun",
      "meigujingzichan",
  });
}

// Every record has the same 36 keys: copying a template dict that already
// holds them, then replacing the values, skips the growth of a fresh dict.
PyObject* g_finance_template = nullptr;

bool finance_template_ready() noexcept {
  if (g_finance_template) return true;
  if (!finance_keys_ready()) return false;
  py_ref t{PyDict_New()};
  if (!t) return false;
  for (std::size_t i = 0; i < g_finance_keys.size(); ++i) {
    if (PyDict_SetItem(t.get(), g_finance_keys[i], Py_None) < 0) return false;
  }
  g_finance_template = t.release();
  return true;
}

}  // namespace

PyObject* finance_result(proto::bytes_view body, std::uint8_t market, PyObject* code) noexcept {
  const auto record = proto::parse_finance_body(body);
  if (!record) return PyDict_New();
  if (!finance_template_ready()) return nullptr;
  const auto& r = *record;
  const auto& k = g_finance_keys;
  py_ref d{PyDict_Copy(g_finance_template)};
  if (!d) return nullptr;
  PyObject* o = d.get();
  // "market" and "code" come from the arguments, never from the body.
  if (!put(o, k[0], PyLong_FromUnsignedLong(market)) || PyDict_SetItem(o, k[1], code) < 0 ||
      !put(o, k[2], PyFloat_FromDouble(r.liutongguben)) ||
      !put(o, k[3], PyLong_FromUnsignedLong(r.province)) ||
      !put(o, k[4], PyLong_FromUnsignedLong(r.industry)) ||
      !put(o, k[5], PyLong_FromUnsignedLong(r.updated_date)) ||
      !put(o, k[6], PyLong_FromUnsignedLong(r.ipo_date)))
    return nullptr;
  for (std::size_t i = 0; i < r.figures.size(); ++i) {
    if (!put(o, k[k_first_figure_key + i], PyFloat_FromDouble(r.figures[i]))) return nullptr;
  }
  return d.release();
}

PyObject* py_get_finance_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    method_call call;
    if (!call.begin(g_finance_spec, self, args, nargs, kwnames)) return nullptr;
    std::uint8_t market = 0;
    std::string_view code;
    if (!call.arg(0, to_u8, market) || !call.arg(1, to_str, code)) return nullptr;
    const int fd = call.require_connection();
    if (fd < 0) return nullptr;

    auto body = net::request_finance_info(fd, market, code);
    if (!body) return raise_engine_error(body.error());
    // A str subclass is given back as a plain str of the same text.
    py_ref text = PyUnicode_CheckExact(call.slots[1])
                      ? py_ref::borrow(call.slots[1])
                      : py_ref{str_from_utf8(code.data(), code.size())};
    if (!text) return nullptr;
    return finance_result(body.value(), market, text.get());
  });
}

}  // namespace pelqo::py
