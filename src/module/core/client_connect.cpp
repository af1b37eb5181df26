// ZelClient.connect and ZelClient.disconnect.
#include <unistd.h>

#include "module/core/call.hpp"
#include "module/core/entries.hpp"
#include "module/raise.hpp"
#include "network/connection.hpp"

namespace pelqo::py {

namespace {
arg_spec k_connect_spec{"ZelClient.connect()", {"ip", "port"}, 2, 2};
}  // namespace

PyObject* py_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    method_call call;
    if (!call.begin(k_connect_spec, self, args, nargs, kwnames)) return nullptr;
    std::string_view ip;
    std::uint16_t port;
    if (!call.arg(0, to_str, ip) || !call.arg(1, to_u16, port)) return nullptr;
    auto opened = net::open_quote_connection(ip, port);
    if (!opened) return raise_engine_error(opened.error());
    // Installed only once fully set up; the old socket gets a plain close.
    zel_client* client = call.client();
    const int old = client->connection;
    client->connection = opened.value().release();
    if (old >= 0) ::close(old);
    Py_RETURN_TRUE;
  });
}

PyObject* py_disconnect(PyObject* self, PyObject*) noexcept {
  return guarded([&]() -> PyObject* {
    method_call call;
    if (!call.begin_noargs(self)) return nullptr;
    zel_client* client = call.client();
    const int fd = client->connection;
    client->connection = -1;
    if (fd >= 0) net::shutdown_and_close(net::socket_fd(fd));
    Py_RETURN_NONE;
  });
}

}  // namespace pelqo::py
