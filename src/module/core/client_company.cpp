// ZelClient.get_company_info_category and get_company_info_content.
#include "module/core/client_company.hpp"

#include "module/build.hpp"
#include "module/core/call.hpp"
#include "module/core/entries.hpp"
#include "module/raise.hpp"
#include "network/request_company.hpp"
#include "protocol/company.hpp"

namespace pelqo::py {
namespace {

arg_spec g_category_spec{"ZelClient.get_company_info_category()", {"market", "code"}, 2, 2};
arg_spec g_content_spec{"ZelClient.get_company_info_content()",
                        {"market", "code", "filename", "start", "length"},
                        5,
                        5};

// The entry keys double as the content method's parameter names.
record_keys g_entry_keys;

PyObject* entry_dict(const proto::company_category_entry& e) noexcept {
  py_ref d{PyDict_New()};
  if (!d) return nullptr;
  const auto& k = g_entry_keys;
  PyObject* o = d.get();
  if (!put(o, k[0], str_from_utf8(e.name.data(), e.name.size())) ||
      !put(o, k[1], str_from_utf8(e.filename.data(), e.filename.size())) ||
      !put(o, k[2], PyLong_FromUnsignedLong(e.start)) ||
      !put(o, k[3], PyLong_FromUnsignedLong(e.length)))
    return nullptr;
  return d.release();
}

}  // namespace

PyObject* company_category_result(proto::bytes_view body) {
  if (!g_entry_keys.ready({"name", "filename", "start", "length"})) return nullptr;
  record_list records;
  records.reserve(proto::company_category_entry_count(body));
  bool failed = false;
  proto::parse_company_category_body(body, [&](const proto::company_category_entry& e) {
    py_ref d{entry_dict(e)};
    if (!d) return !(failed = true);
    records.push(std::move(d));
    return true;
  });
  if (failed) return nullptr;
  return records.finish();
}

PyObject* py_get_company_info_category(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    method_call call;
    if (!call.begin(g_category_spec, self, args, nargs, kwnames)) return nullptr;
    std::uint16_t market = 0;
    std::string_view code;
    if (!call.arg(0, to_u16, market) || !call.arg(1, to_str, code)) return nullptr;
    const int fd = call.require_connection();
    if (fd < 0) return nullptr;

    auto body = net::request_company_category(fd, market, code);
    if (!body) return raise_engine_error(body.error());
    return company_category_result(body.value());
  });
}

PyObject* py_get_company_info_content(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    method_call call;
    if (!call.begin(g_content_spec, self, args, nargs, kwnames)) return nullptr;
    std::uint16_t market = 0;
    std::string_view code, filename;
    std::uint32_t start = 0, length = 0;
    if (!call.arg(0, to_u16, market) || !call.arg(1, to_str, code) ||
        !call.arg(2, to_str, filename) || !call.arg(3, to_u32, start) ||
        !call.arg(4, to_u32, length))
      return nullptr;
    const int fd = call.require_connection();
    if (fd < 0) return nullptr;

    auto text = net::request_company_content(fd, market, code, filename, start, length);
    if (!text) return raise_engine_error(text.error());
    return str_from_utf8(text.value().data(), text.value().size());
  });
}

}  // namespace pelqo::py
