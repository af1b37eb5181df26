// How each request's answer becomes its Python result. The default is the
// list of its records' dicts; the rows whose result has another shape (one
// dict, a tuple, a str) or that may answer without an exchange say so here.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "module/build.hpp"
#include "module/raise.hpp"
#include "module/record_dict.hpp"
#include "protocol/company.hpp"
#include "protocol/finance.hpp"
#include "protocol/quotes.hpp"
#include "protocol/report.hpp"

namespace pelqo::module {

// answer<Request>::make(request, body, shape, slots): the result, or nullptr
// with an exception set. `shape` is made from Request::record with the
// answer's `leading` keys; `slots` are the bound arguments.
template <class Request>
PyObject* record_list_result(const Request& request, base::bytes_view body,
                             const dict_shape& shape) {
  dict_list_sink<typename Request::record> sink(shape);
  if (request.parse(body, sink) == protocol::walk_end::stopped) return nullptr;
  return sink.finish();
}

template <class Request>
struct answer {
  static constexpr std::array<const char*, 0> leading{};

  static PyObject* make(const Request& request, base::bytes_view body, const dict_shape& shape,
                        PyObject* const*) {
    return record_list_result(request, body, shape);
  }
};

// The one record of a body, if it has one (finance, report and content
// answers hand on at most one).
template <class Request>
std::optional<typename Request::record> only_record(const Request& request,
                                                    base::bytes_view body) {
  std::optional<typename Request::record> found;
  auto keep = [&](const typename Request::record& r) {
    found = r;
    return true;
  };
  (void)request.parse(body, keep);
  return found;
}

template <>
struct answer<protocol::quotes_request> {
  static constexpr std::array<const char*, 0> leading{};

  // An empty list asks for nothing: no packet is sent. A list too long for
  // one request is refused before anything is sent: its 16-bit length
  // fields would wrap and the server would read a corrupt packet.
  static std::optional<PyObject*> before_exchange(const protocol::quotes_request& r) {
    if (r.stock_list.empty()) return PyList_New(0);
    if (r.stock_list.size() > protocol::k_max_quote_entries) {
      return raise_engine_error(engine_error::fixed(
          error_class::value_error,
          "stock_list has " + std::to_string(r.stock_list.size()) + " entries, more than the " +
              std::to_string(protocol::k_max_quote_entries) + " that fit in one request"));
    }
    return std::nullopt;
  }
  static PyObject* make(const protocol::quotes_request& request, base::bytes_view body,
                        const dict_shape& shape, PyObject* const*) {
    return record_list_result(request, body, shape);
  }
};

// A flat dict; "market" and "code" come from the arguments, never from the
// body. A body too short for the record gives an empty dict.
template <>
struct answer<protocol::finance_request> {
  static constexpr std::array leading{"market", "code"};

  static PyObject* make(const protocol::finance_request& request, base::bytes_view body,
                        const dict_shape& shape, PyObject* const* slots) {
    const auto record = only_record(request, body);
    if (!record) return PyDict_New();
    // A str subclass is given back as a plain str of the same text.
    py_ref code = PyUnicode_CheckExact(slots[1])
                      ? py_ref::borrow(slots[1])
                      : py_ref{str_from_utf8(request.code.data(), request.code.size())};
    if (!code) return nullptr;
    dict_builder<protocol::finance_record> build(shape);
    py_ref d{shape.new_dict()};
    if (!d) return nullptr;
    PyObject* o = d.get();
    if (!put(o, shape.key(0), PyLong_FromUnsignedLong(request.market)) ||
        PyDict_SetItem(o, shape.key(1), code.get()) < 0 || !build.fill(o, *record)) {
      return nullptr;
    }
    return d.release();
  }
};

// (leading value, bytes): the one copy is straight from the body into the
// bytes object.
template <>
struct answer<protocol::report_request> {
  static constexpr std::array<const char*, 0> leading{};

  static PyObject* make(const protocol::report_request& request, base::bytes_view body,
                        const dict_shape&, PyObject* const*) {
    const protocol::report_chunk chunk = *only_record(request, body);
    py_ref leading_value{PyLong_FromUnsignedLong(chunk.leading)};
    if (!leading_value) return nullptr;
    py_ref data{PyBytes_FromStringAndSize(reinterpret_cast<const char*>(chunk.data.data()),
                                          static_cast<Py_ssize_t>(chunk.data.size()))};
    if (!data) return nullptr;
    PyObject* pair = PyTuple_New(2);
    if (!pair) return nullptr;
    PyTuple_SET_ITEM(pair, 0, leading_value.release());
    PyTuple_SET_ITEM(pair, 1, data.release());
    return pair;
  }
};

// The text slice as one str.
template <>
struct answer<protocol::company_content_request> {
  static constexpr std::array<const char*, 0> leading{};

  static PyObject* make(const protocol::company_content_request& request, base::bytes_view body,
                        const dict_shape&, PyObject* const*) {
    const std::string text = std::move(only_record(request, body)->text);
    return str_from_utf8(text.data(), text.size());
  }
};

}  // namespace pelqo::module
