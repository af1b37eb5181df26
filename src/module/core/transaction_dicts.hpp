// Transaction records to dicts, built while the body is decoded.
#pragma once

#include "module/build.hpp"
#include "protocol/decimal_text.hpp"
#include "protocol/transactions.hpp"

namespace pelqo::py {

inline record_keys g_transaction_keys;

inline bool transaction_keys_ready() noexcept {
  return g_transaction_keys.ready({"time", "price", "vol", "num", "buyorsell"});
}

// "hh:mm", each part at least two digits; the hour is not range-checked.
inline PyObject* hhmm_text(std::uint32_t hour, std::uint32_t minute) noexcept {
  char buf[24];  // two u32 fields of up to ten digits and a colon
  char* end = proto::put_two_digits(buf, hour);
  *end++ = ':';
  end = proto::put_two_digits(end, minute);
  return ascii_str(buf, static_cast<std::size_t>(end - buf));
}

struct transaction_dicts {
  record_list& out;
  // Ticks come in time order, many to a minute: consecutive records with the
  // same time share one str.
  py_ref time;
  std::uint32_t hour = 0, minute = 0;

  PyObject* time_text(const proto::transaction_record& r) noexcept {
    if (!time || r.hour != hour || r.minute != minute) {
      time = py_ref{hhmm_text(r.hour, r.minute)};
      if (!time) return nullptr;
      hour = r.hour;
      minute = r.minute;
    }
    return Py_NewRef(time.get());
  }

  bool operator()(const proto::transaction_record& r) noexcept {
    const auto& k = g_transaction_keys;
    py_ref d{PyDict_New()};
    PyObject* o = d.get();
    if (!o) return false;
    if (!put(o, k[0], time_text(r)) ||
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

inline PyObject* transaction_list(proto::bytes_view body) {
  if (!transaction_keys_ready()) return nullptr;
  record_list records;
  records.reserve(proto::transaction_records_capacity(body));
  transaction_dicts sink{records, {}};
  proto::parse_transactions_body(body, sink);
  if (PyErr_Occurred()) return nullptr;
  return records.finish();
}

}  // namespace pelqo::py
