// Arguments of the bulk entry points: binding through the module's parameter
// descriptions, and the conversions several entry points share. Every
// failure returns false with a Python exception set.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "module/binder.hpp"
#include "module/bulk/state.hpp"
#include "pool/download_pool.hpp"
#include "protocol/bars.hpp"
#include "table/security_columns.hpp"

namespace pelqo::module {

// Arguments bounded by the width of the field that carries them: a market
// is a byte, a bar category and a port 16 bits.
template <class Field>
inline constexpr long long k_max_of = std::numeric_limits<Field>::max();
inline constexpr long long k_max_market = k_max_of<decltype(table::security_names::market)>;
inline constexpr long long k_max_category = k_max_of<decltype(protocol::bars_request::category)>;
inline constexpr long long k_max_port = k_max_of<decltype(pool::server_address::port)>;

// Binds a call of the function whose parameters are `which`.
bool bind_bulk(call_args& call, parameters bulk_params::*which, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames) noexcept;
bool bind_bulk(call_args& call, parameters bulk_params::*which, PyObject* args,
               PyObject* kwargs) noexcept;

// markets (bytes, one per security) and codes (a list of str as long), each
// code at most `max_code` UTF-8 bytes.
bool to_securities(PyObject* markets, PyObject* codes, std::size_t max_code,
                   std::vector<table::security_names>& out);

// Slot i as a number of threads: None for the machine's cores (0), else at
// least 1, more than pool::k_max_threads capped.
bool to_threads(const call_args& call, std::size_t i, unsigned& out) noexcept;

// A tuple of column numbers below `width`.
bool to_columns(PyObject* tuple, std::size_t width, std::vector<std::size_t>& out);

// The n items of a tuple of exactly n, borrowed into `items`:
// TypeError "{what} must be a tuple of {n}" otherwise.
bool unpack(PyObject* tuple, Py_ssize_t n, const char* what, PyObject** items) noexcept;

// A path as str (encoded as the file system does) or bytes.
bool to_path(PyObject* obj, std::string& out);

}  // namespace pelqo::module
