// Ex-rights event records to dicts whose keys follow the category.
#pragma once

#include <algorithm>
#include <iterator>

#include "module/build.hpp"
#include "module/core/dict_template.hpp"
#include "protocol/xdxr.hpp"

namespace pelqo::py {

// The five keys every event has, then each group's keys.
inline record_keys g_xdxr_keys;
namespace xdxr_key {
enum : std::size_t {
  year, month, day, category, name,
  fenhong, peigujia, songzhuangu, peigu,
  suogu,
  xingquanjia, fenshu,
  panqianliutong, qianzongguben, panhouliutong, houzongguben,
};
}  // namespace xdxr_key

// The category names as str objects, made once; index 0 is the unknown name.
inline PyObject* g_xdxr_names[proto::k_xdxr_named_categories + 1] = {};

inline bool xdxr_names_ready() noexcept {
  if (g_xdxr_names[0]) return true;
  PyObject* made[proto::k_xdxr_named_categories + 1] = {};
  for (std::size_t i = 0; i <= proto::k_xdxr_named_categories; ++i) {
    const auto text = proto::xdxr_category_name(static_cast<std::uint8_t>(i));
    made[i] = str_from_utf8(text.data(), text.size());
    if (!made[i]) {
      for (std::size_t j = 0; j < i; ++j) Py_DECREF(made[j]);
      return false;
    }
  }
  std::copy(std::begin(made), std::end(made), std::begin(g_xdxr_names));
  return true;
}

// One template per group, indexed by proto::xdxr_group.
inline dict_template g_xdxr_templates[4];

inline bool xdxr_keys_ready() noexcept {
  using namespace xdxr_key;
  return g_xdxr_keys.ready({"year", "month", "day", "category", "name",
                            "fenhong", "peigujia", "songzhuangu", "peigu",
                            "suogu",
                            "xingquanjia", "fenshu",
                            "panqianliutong", "qianzongguben", "panhouliutong",
                            "houzongguben"}) &&
         xdxr_names_ready() &&
         g_xdxr_templates[0].ready(g_xdxr_keys, {year, month, day, category, name, fenhong,
                                                 peigujia, songzhuangu, peigu}) &&
         g_xdxr_templates[1].ready(g_xdxr_keys, {year, month, day, category, name, suogu}) &&
         g_xdxr_templates[2].ready(g_xdxr_keys,
                                   {year, month, day, category, name, xingquanjia, fenshu}) &&
         g_xdxr_templates[3].ready(g_xdxr_keys, {year, month, day, category, name,
                                                 panqianliutong, qianzongguben, panhouliutong,
                                                 houzongguben});
}

inline PyObject* xdxr_name(std::uint8_t category) noexcept {
  return Py_NewRef(category <= proto::k_xdxr_named_categories ? g_xdxr_names[category]
                                                               : g_xdxr_names[0]);
}

struct xdxr_dicts {
  record_list& out;

  bool operator()(const proto::xdxr_record& r) noexcept {
    const auto& k = g_xdxr_keys;
    py_ref d{g_xdxr_templates[static_cast<std::size_t>(r.group)].copy()};
    PyObject* o = d.get();
    if (!o) return false;
    if (!put(o, k[xdxr_key::year], PyLong_FromUnsignedLong(r.year)) ||
        !put(o, k[xdxr_key::month], PyLong_FromUnsignedLong(r.month)) ||
        !put(o, k[xdxr_key::day], PyLong_FromUnsignedLong(r.day)) ||
        !put(o, k[xdxr_key::category], PyLong_FromLong(r.category)) ||
        !put(o, k[xdxr_key::name], xdxr_name(r.category))) {
      return false;
    }
    bool ok = true;
    switch (r.group) {
      case proto::xdxr_group::dividend:
        ok = put(o, k[xdxr_key::fenhong], PyFloat_FromDouble(r.a)) &&
             put(o, k[xdxr_key::peigujia], PyFloat_FromDouble(r.b)) &&
             put(o, k[xdxr_key::songzhuangu], PyFloat_FromDouble(r.c)) &&
             put(o, k[xdxr_key::peigu], PyFloat_FromDouble(r.d));
        break;
      case proto::xdxr_group::consolidation:
        ok = put(o, k[xdxr_key::suogu], PyFloat_FromDouble(r.c));
        break;
      case proto::xdxr_group::warrant:
        ok = put(o, k[xdxr_key::xingquanjia], PyFloat_FromDouble(r.a)) &&
             put(o, k[xdxr_key::fenshu], PyFloat_FromDouble(r.c));
        break;
      case proto::xdxr_group::shares:
        ok = put(o, k[xdxr_key::panqianliutong], PyFloat_FromDouble(r.a)) &&
             put(o, k[xdxr_key::qianzongguben], PyFloat_FromDouble(r.b)) &&
             put(o, k[xdxr_key::panhouliutong], PyFloat_FromDouble(r.c)) &&
             put(o, k[xdxr_key::houzongguben], PyFloat_FromDouble(r.d));
        break;
    }
    if (!ok) return false;
    out.push(std::move(d));
    return true;
  }
};

inline PyObject* xdxr_list(proto::bytes_view body) {
  if (!xdxr_keys_ready()) return nullptr;
  record_list records;
  records.reserve(proto::xdxr_records_capacity(body));
  xdxr_dicts sink{records};
  proto::parse_xdxr_body(body, sink);
  if (PyErr_Occurred()) return nullptr;
  return records.finish();
}

}  // namespace pelqo::py
