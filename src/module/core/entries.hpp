// The entry points that are not request rows (requests.hpp); each lives in
// its group's file.
#pragma once

#include "module/py_ref.hpp"

namespace pelqo::module {

#define PELQO_ENTRY(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept

// client_connect.cpp
PELQO_ENTRY(py_connect);
PyObject* py_disconnect(PyObject* self, PyObject* unused) noexcept;
// files.cpp
PELQO_ENTRY(py_read_daily_bars);
PELQO_ENTRY(py_read_minute_bars);
// probe.cpp
PELQO_ENTRY(py_ping_servers);

#undef PELQO_ENTRY

}  // namespace pelqo::module
