// The Python result of a report chunk, apart from the exchange.
#pragma once

#include "module/py_ref.hpp"
#include "protocol/cursor.hpp"

namespace pelqo::py {

// (leading value, data bytes) of a chunk body.
PyObject* report_result(proto::bytes_view body) noexcept;

}  // namespace pelqo::py
