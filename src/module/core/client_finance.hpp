// The Python result of a finance body, apart from the exchange.
#pragma once

#include <cstdint>

#include "module/py_ref.hpp"
#include "protocol/cursor.hpp"

namespace pelqo::py {

// The 36-entry dict, or {} for a short body. `code` is an exact str (borrowed).
PyObject* finance_result(proto::bytes_view body, std::uint8_t market, PyObject* code) noexcept;

}  // namespace pelqo::py
