// Every CPython entry point of the module; each lives in its group's file.
#pragma once

#include "module/py_ref.hpp"

namespace pelqo::py {

#define PELQO_ENTRY(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept

// client_connect.cpp
PELQO_ENTRY(py_connect);
PyObject* py_disconnect(PyObject* self, PyObject* unused) noexcept;
// client_bars.cpp
PELQO_ENTRY(py_get_security_bars);
// client_report.cpp
PELQO_ENTRY(py_get_report_file);
// client_xdxr.cpp
PELQO_ENTRY(py_get_xdxr_info);
// client_transactions.cpp
PELQO_ENTRY(py_get_transaction_data);
// client_quotes.cpp
PELQO_ENTRY(py_get_security_quotes);
// client_company.cpp
PELQO_ENTRY(py_get_company_info_category);
PELQO_ENTRY(py_get_company_info_content);
// client_finance.cpp
PELQO_ENTRY(py_get_finance_info);
// files.cpp
PELQO_ENTRY(py_read_daily_bars);
PELQO_ENTRY(py_read_minute_bars);
// probe.cpp
PELQO_ENTRY(py_ping_servers);

#undef PELQO_ENTRY

}  // namespace pelqo::py
