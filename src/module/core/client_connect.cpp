// ZelClient.connect and ZelClient.disconnect.
#include <utility>

#include "module/core/call.hpp"
#include "module/core/entries.hpp"
#include "module/raise.hpp"
#include "module/core/state.hpp"
#include "network/connection.hpp"

namespace pelqo::module {

PyObject* py_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    method_call call;
    if (!call.begin(state().connect, self, args, nargs, kwnames)) return nullptr;
    std::string_view ip;
    std::uint16_t port;
    if (!call.arg(0, to_str, ip) || !call.arg(1, to_u16, port)) return nullptr;
    auto opened = network::open_quote_connection(ip, port, python_wait_hooks());
    if (!opened) return raise_engine_error(opened.error());
    // Installed only once fully set up; the old socket gets a plain close.
    call.client()->connection = std::move(opened).value();
    call.client()->connection_generation = process_generation();
    Py_RETURN_TRUE;
  });
}

PyObject* py_disconnect(PyObject* self, PyObject*) noexcept {
  return guarded([&]() -> PyObject* {
    method_call call;
    if (!call.begin_noargs(self)) return nullptr;
    network::socket_fd& connection = call.client()->connection;
    if (connection.valid()) network::shutdown_and_close(std::move(connection));
    Py_RETURN_NONE;
  });
}

}  // namespace pelqo::module
