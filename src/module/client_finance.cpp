// ZelClient.get_finance_info: the financial summary as one flat dict.
#include "module/build.hpp"
#include "module/call.hpp"
#include "module/entries.hpp"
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

// "market" and "code" come from the arguments, never from the body: the
// market as a plain int, the code as the caller's str (a plain copy of a str
// subclass).
py_ref code_text(PyObject* arg, std::string_view utf8) noexcept {
  if (PyUnicode_CheckExact(arg)) return py_ref::borrow(arg);
  return py_ref{str_from_utf8(utf8.data(), utf8.size())};
}

PyObject* finance_dict(const proto::finance_record& r, std::uint8_t market, py_ref code) {
  py_ref d{PyDict_New()};
  if (!d) return nullptr;
  const auto& k = g_finance_keys;
  PyObject* o = d.get();
  if (!put(o, k[0], PyLong_FromUnsignedLong(market)) || !put(o, k[1], code.release()))
    return nullptr;
  if (!put(o, k[2], PyFloat_FromDouble(r.liutongguben)) ||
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

}  // namespace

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
    const auto record = proto::parse_finance_body(body.value());
    if (!record) return PyDict_New();
    if (!finance_keys_ready()) return nullptr;
    return finance_dict(*record, market, code_text(call.slots[1], code));
  });
}

}  // namespace pelqo::py
