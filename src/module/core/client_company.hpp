// The Python result of a table-of-contents body, apart from the exchange.
#pragma once

#include "module/py_ref.hpp"
#include "protocol/cursor.hpp"

namespace pelqo::py {

// The list of entry dicts. Decoding may allocate; call under `guarded`.
PyObject* company_category_result(proto::bytes_view body);

}  // namespace pelqo::py
