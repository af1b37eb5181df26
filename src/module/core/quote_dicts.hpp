// Quote records to dicts of 33 keys, built while the body is decoded.
#pragma once

#include <string_view>

#include "module/build.hpp"
#include "module/core/dict_template.hpp"
#include "protocol/quotes.hpp"

namespace pelqo::py {

// Codes are nearly always ASCII: copy those straight into a new str.
inline PyObject* code_text(std::string_view code) noexcept {
  for (const char c : code) {
    if (static_cast<unsigned char>(c) >= 0x80) return str_from_utf8(code.data(), code.size());
  }
  return ascii_str(code.data(), code.size());
}

// Insertion order of a quote dict; the ladder keys run level by level.
inline record_keys g_quote_keys;
inline constexpr std::size_t k_quote_ladder_first = 13;

inline dict_template g_quote_template;

inline bool quote_keys_ready() noexcept {
  return g_quote_keys.ready({"market",   "code",     "price",     "last_close", "open",
                             "high",     "low",      "servertime", "vol",       "cur_vol",
                             "amount",   "s_vol",    "b_vol",                              //
                             "bid1",     "ask1",     "bid_vol1",  "ask_vol1",              //
                             "bid2",     "ask2",     "bid_vol2",  "ask_vol2",              //
                             "bid3",     "ask3",     "bid_vol3",  "ask_vol3",              //
                             "bid4",     "ask4",     "bid_vol4",  "ask_vol4",              //
                             "bid5",     "ask5",     "bid_vol5",  "ask_vol5"}) &&
         g_quote_template.ready(g_quote_keys, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                               11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                               22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32});
}

// The sink: one dict per record into `out`; false with an exception set.
struct quote_dicts {
  record_list& out;

  bool operator()(const proto::quote_record& r) noexcept {
    const auto& k = g_quote_keys;
    py_ref d{g_quote_template.copy()};
    PyObject* o = d.get();
    if (!o) return false;
    if (!put(o, k[0], PyLong_FromLong(r.market)) ||
        !put(o, k[1], code_text(r.code)) ||
        !put(o, k[2], PyFloat_FromDouble(r.price)) ||
        !put(o, k[3], PyFloat_FromDouble(r.last_close)) ||
        !put(o, k[4], PyFloat_FromDouble(r.open)) ||
        !put(o, k[5], PyFloat_FromDouble(r.high)) ||
        !put(o, k[6], PyFloat_FromDouble(r.low)) ||
        !put(o, k[7], PyLong_FromLongLong(r.servertime)) ||
        !put(o, k[8], PyLong_FromLongLong(r.vol)) ||
        !put(o, k[9], PyLong_FromLongLong(r.cur_vol)) ||
        !put(o, k[10], PyFloat_FromDouble(r.amount)) ||
        !put(o, k[11], PyLong_FromLongLong(r.s_vol)) ||
        !put(o, k[12], PyLong_FromLongLong(r.b_vol))) {
      return false;
    }
    std::size_t i = k_quote_ladder_first;
    for (const auto& level : r.levels) {
      if (!put(o, k[i], PyFloat_FromDouble(level.bid)) ||
          !put(o, k[i + 1], PyFloat_FromDouble(level.ask)) ||
          !put(o, k[i + 2], PyLong_FromLongLong(level.bid_vol)) ||
          !put(o, k[i + 3], PyLong_FromLongLong(level.ask_vol))) {
        return false;
      }
      i += 4;
    }
    out.push(std::move(d));
    return true;
  }
};

// The whole body as a list; nullptr with an exception set.
inline PyObject* quote_list(proto::bytes_view body) {
  if (!quote_keys_ready()) return nullptr;
  record_list records;
  records.reserve(proto::quote_records_capacity(body));
  quote_dicts sink{records};
  proto::parse_quotes_body(body, sink);
  if (PyErr_Occurred()) return nullptr;
  return records.finish();
}

}  // namespace pelqo::py
