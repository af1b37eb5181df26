// ping_servers: the whole list is converted before any probe starts; the
// probe threads never see a Python object.
#include "module/core/call.hpp"
#include "module/core/entries.hpp"
#include "module/raise.hpp"
#include "module/core/state.hpp"
#include "network/probe.hpp"

namespace pelqo::module {

namespace {

PyObject* probe_tuple(const network::probe_result& r) noexcept {
  py_ref ip{PyUnicode_FromStringAndSize(r.ip.data(), static_cast<Py_ssize_t>(r.ip.size()))};
  if (!ip) return nullptr;
  py_ref port{PyLong_FromUnsignedLong(r.port)};
  if (!port) return nullptr;
  py_ref latency{PyLong_FromUnsignedLongLong(r.latency_ms)};
  if (!latency) return nullptr;
  PyObject* t = PyTuple_New(3);
  if (!t) return nullptr;
  PyTuple_SET_ITEM(t, 0, ip.release());
  PyTuple_SET_ITEM(t, 1, port.release());
  PyTuple_SET_ITEM(t, 2, latency.release());
  return t;
}

}  // namespace

PyObject* py_ping_servers(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!call.bind_args(state().ping_servers, args, nargs, kwnames)) return nullptr;
    ip_port_list servers;
    if (!call.arg(0, to_ip_port_pairs, servers)) return nullptr;

    // Signal handlers run every 50 ms of the probe: Ctrl-C stops it.
    auto probed = network::probe_servers(servers, python_wait_hooks());
    if (!probed) return raise_engine_error(probed.error());
    const auto& results = probed.value();
    py_ref list{PyList_New(static_cast<Py_ssize_t>(results.size()))};
    if (!list) return nullptr;
    for (std::size_t i = 0; i < results.size(); ++i) {
      PyObject* t = probe_tuple(results[i]);
      if (!t) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
  });
}

}  // namespace pelqo::module
