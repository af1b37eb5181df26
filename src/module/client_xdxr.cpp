// ZelClient.get_xdxr_info: one dict per event, its keys chosen by category.
#include <algorithm>
#include <iterator>

#include "module/build.hpp"
#include "module/call.hpp"
#include "module/entries.hpp"
#include "module/raise.hpp"
#include "network/request_xdxr.hpp"
#include "protocol/xdxr.hpp"

namespace pelqo::py {

namespace {

arg_spec g_spec{"ZelClient.get_xdxr_info()", {"market", "code"}, 2, 2};

// The five keys every event has, then each group's keys.
record_keys g_keys;
enum key : std::size_t {
  k_year, k_month, k_day, k_category, k_name,
  k_fenhong, k_peigujia, k_songzhuangu, k_peigu,
  k_suogu,
  k_xingquanjia, k_fenshu,
  k_panqianliutong, k_qianzongguben, k_panhouliutong, k_houzongguben,
};

bool xdxr_keys_ready() noexcept {
  return g_keys.ready({"year", "month", "day", "category", "name",
                       "fenhong", "peigujia", "songzhuangu", "peigu",
                       "suogu",
                       "xingquanjia", "fenshu",
                       "panqianliutong", "qianzongguben", "panhouliutong", "houzongguben"});
}

// The category names as str objects, made once: index 0 is the unknown name.
PyObject* g_names[proto::k_xdxr_named_categories + 1] = {};

bool names_ready() noexcept {
  if (g_names[0]) return true;
  PyObject* made[proto::k_xdxr_named_categories + 1] = {};
  for (std::size_t i = 0; i <= proto::k_xdxr_named_categories; ++i) {
    const auto text = proto::xdxr_category_name(static_cast<std::uint8_t>(i));
    made[i] = str_from_utf8(text.data(), text.size());
    if (!made[i]) {
      for (std::size_t j = 0; j < i; ++j) Py_DECREF(made[j]);
      return false;
    }
  }
  std::copy(std::begin(made), std::end(made), std::begin(g_names));
  return true;
}

PyObject* category_name(std::uint8_t category) noexcept {
  PyObject* s = category <= proto::k_xdxr_named_categories ? g_names[category] : g_names[0];
  return Py_NewRef(s);
}

struct xdxr_dicts {
  record_list& out;

  bool operator()(const proto::xdxr_record& r) noexcept {
    py_ref d{PyDict_New()};
    PyObject* o = d.get();
    if (!o) return false;
    const auto& k = g_keys;
    if (!put(o, k[k_year], PyLong_FromUnsignedLong(r.year)) ||
        !put(o, k[k_month], PyLong_FromUnsignedLong(r.month)) ||
        !put(o, k[k_day], PyLong_FromUnsignedLong(r.day)) ||
        !put(o, k[k_category], PyLong_FromLong(r.category)) ||
        !put(o, k[k_name], category_name(r.category))) {
      return false;
    }
    bool ok = true;
    switch (r.group) {
      case proto::xdxr_group::dividend:
        ok = put(o, k[k_fenhong], PyFloat_FromDouble(r.a)) &&
             put(o, k[k_peigujia], PyFloat_FromDouble(r.b)) &&
             put(o, k[k_songzhuangu], PyFloat_FromDouble(r.c)) &&
             put(o, k[k_peigu], PyFloat_FromDouble(r.d));
        break;
      case proto::xdxr_group::consolidation:
        ok = put(o, k[k_suogu], PyFloat_FromDouble(r.c));
        break;
      case proto::xdxr_group::warrant:
        ok = put(o, k[k_xingquanjia], PyFloat_FromDouble(r.a)) &&
             put(o, k[k_fenshu], PyFloat_FromDouble(r.c));
        break;
      case proto::xdxr_group::shares:
        ok = put(o, k[k_panqianliutong], PyFloat_FromDouble(r.a)) &&
             put(o, k[k_qianzongguben], PyFloat_FromDouble(r.b)) &&
             put(o, k[k_panhouliutong], PyFloat_FromDouble(r.c)) &&
             put(o, k[k_houzongguben], PyFloat_FromDouble(r.d));
        break;
    }
    if (!ok) return false;
    out.push(std::move(d));
    return true;
  }
};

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
    if (!xdxr_keys_ready() || !names_ready()) return nullptr;
    const proto::bytes_view view(body.value());
    record_list records;
    records.reserve(proto::xdxr_records_capacity(view));
    xdxr_dicts sink{records};
    proto::parse_xdxr_body(view, sink);
    if (PyErr_Occurred()) return nullptr;
    return records.finish();
  });
}

}  // namespace pelqo::py
