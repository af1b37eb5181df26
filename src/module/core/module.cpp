// Module initialisation, the ZelClient class and the method tables.
#include <unistd.h>

#include <cstring>
#include <new>

#include "module/binder.hpp"
#include "module/core/call.hpp"
#include "module/core/entries.hpp"
#include "module/core/state.hpp"

namespace pelqo::py {

namespace {

#define PELQO_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
constexpr int k_fastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef k_client_methods[] = {
    {"connect", PELQO_FASTCALL(py_connect), k_fastcall, "connect($self, ip, port)\n--\n\n"},
    {"disconnect", PELQO_FASTCALL(py_disconnect), METH_NOARGS, "disconnect($self)\n--\n\n"},
    {"get_security_bars", PELQO_FASTCALL(py_get_security_bars), k_fastcall,
     "get_security_bars($self, category, market, code, start, count)\n--\n\n"
     "category: 0..11, market: 0/1, code: \"600036\", start: offset, count: num"},
    {"get_report_file", PELQO_FASTCALL(py_get_report_file), k_fastcall,
     "get_report_file($self, filename, offset)\n--\n\n"},
    {"get_xdxr_info", PELQO_FASTCALL(py_get_xdxr_info), k_fastcall,
     "get_xdxr_info($self, market, code)\n--\n\n"},
    {"get_transaction_data", PELQO_FASTCALL(py_get_transaction_data), k_fastcall,
     "get_transaction_data($self, market, code, start, count)\n--\n\n"},
    {"get_security_quotes", PELQO_FASTCALL(py_get_security_quotes), k_fastcall,
     "get_security_quotes($self, stock_list)\n--\n\n"},
    {"get_company_info_category", PELQO_FASTCALL(py_get_company_info_category), k_fastcall,
     "get_company_info_category($self, market, code)\n--\n\n"},
    {"get_company_info_content", PELQO_FASTCALL(py_get_company_info_content), k_fastcall,
     "get_company_info_content($self, market, code, filename, start, length)\n--\n\n"},
    {"get_finance_info", PELQO_FASTCALL(py_get_finance_info), k_fastcall,
     "get_finance_info($self, market, code)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef k_functions[] = {
    {"read_daily_bars", PELQO_FASTCALL(py_read_daily_bars), k_fastcall,
     "read_daily_bars(filepath, price_coeff=0.01, vol_coeff=0.01)\n--\n\n"
     "Read daily bars from a .day file. Returns a list of dicts.\n\n"
     "Each dict has keys: date, open, high, low, close, amount, volume."},
    {"read_minute_bars", PELQO_FASTCALL(py_read_minute_bars), k_fastcall,
     "read_minute_bars(filepath)\n--\n\n"
     "Read minute bars from a .lc1 or .lc5 file. Returns a list of dicts.\n\n"
     "Each dict has keys: datetime, open, high, low, close, amount, volume."},
    {"ping_servers", PELQO_FASTCALL(py_ping_servers), k_fastcall,
     "ping_servers(servers)\n--\n\n"
     "Ping multiple ZEL HQ servers concurrently and return their response latencies.\n"
     "Returns a list of tuples (ip, port, latency_ms). If a server fails, latency is returned "
     "as 9999."},
    {nullptr, nullptr, 0, nullptr},
};

#undef PELQO_FASTCALL

arg_spec k_new_spec{"ZelClient.__new__()", {}, 0, 0};

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* slots[k_max_params];
  if (!bind_tuple(k_new_spec, args, kwargs, slots)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* client = reinterpret_cast<zel_client*>(self);
  client->connection = -1;
  new (&client->borrow) std::atomic<Py_ssize_t>(0);
  return self;
}

void client_dealloc(PyObject* self) noexcept {
  auto* client = reinterpret_cast<zel_client*>(self);
  // A plain close: nothing is sent to the server.
  if (client->connection >= 0) ::close(client->connection);
  client->connection = -1;
  Py_TYPE(self)->tp_free(self);
}

PyTypeObject k_client_type = [] {
  PyTypeObject t;
  std::memset(&t, 0, sizeof t);
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
  t.tp_name = "ZelClient";
  t.tp_basicsize = sizeof(zel_client);
  t.tp_dealloc = client_dealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = "ZelClient()\n--\n\n";
  t.tp_methods = k_client_methods;
  t.tp_new = client_new;
  return t;
}();

bool client_type_ready = false;

PyModuleDef k_module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "pelqo._core \xE2\x80\x94 high-performance ZEL data reader",
    0,  // m_size 0: a second interpreter runs this init again and is refused
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Adds `value` (a new reference) as `name` and appends the name to __all__.
bool add_public(PyObject* module, const char* name, PyObject* value) noexcept {
  py_ref owned{value};
  if (!owned) return false;
  if (PyModule_AddObjectRef(module, name, owned.get()) < 0) return false;
  PyObject* all = PyDict_GetItemString(PyModule_GetDict(module), "__all__");  // borrowed
  if (!all) {
    py_ref fresh{PyList_New(0)};
    if (!fresh || PyModule_AddObjectRef(module, "__all__", fresh.get()) < 0) return false;
    all = fresh.get();
  }
  py_ref text{PyUnicode_FromString(name)};
  return text && PyList_Append(all, text.get()) == 0;
}

PyObject* the_module = nullptr;
std::int64_t the_interpreter = -1;

PyObject* create_module() noexcept {
  if (!make_state()) return nullptr;
  py_ref module{PyModule_Create(&k_module_def)};
  if (!module) return nullptr;
  for (PyMethodDef* def = k_functions; def->ml_name; ++def) {
    if (!add_public(module.get(), def->ml_name, PyCFunction_NewEx(def, nullptr, nullptr))) {
      return nullptr;
    }
  }
  // Not public: the package's other extension modules import it.
  py_ref api{PyCapsule_New(&state().api, k_native_api_capsule, nullptr)};
  if (!api || PyModule_AddObjectRef(module.get(), "__native_api__", api.get()) < 0) return nullptr;
  PyTypeObject* type = zel_client_type();
  if (!type) return nullptr;
  Py_INCREF(type);
  if (!add_public(module.get(), "ZelClient", reinterpret_cast<PyObject*>(type))) return nullptr;
  return module.release();
}

}  // namespace

PyTypeObject* zel_client_type() noexcept {
  if (!client_type_ready) {
    if (PyType_Ready(&k_client_type) < 0) return nullptr;
    client_type_ready = true;
  }
  return &k_client_type;
}

}  // namespace pelqo::py

PyMODINIT_FUNC PyInit__core() {
  using namespace pelqo::py;
  const std::int64_t interp = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (the_module) {
    if (interp != the_interpreter) {
      PyErr_SetString(PyExc_ImportError,
                      "pelqo._core cannot be loaded in more than one interpreter per process");
      return nullptr;
    }
    Py_INCREF(the_module);
    return the_module;
  }
  PyObject* module = create_module();
  if (!module) return nullptr;
  Py_INCREF(module);  // kept for the life of the process
  the_module = module;
  the_interpreter = interp;
  return module;
}
