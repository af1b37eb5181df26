// Module initialisation, the ZelClient class and the method tables.
#include <array>
#include <cstring>
#include <new>

#include "module/binder.hpp"
#include "module/core/call.hpp"
#include "module/core/requests.hpp"
#include "module/core/entries.hpp"
#include "module/core/state.hpp"

namespace pelqo::module {

namespace {

#define PELQO_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
constexpr int k_fastcall = METH_FASTCALL | METH_KEYWORDS;

// connect and disconnect, then one method per request row.
constexpr std::size_t k_client_method_count = 2 + k_request_count;
std::array<PyMethodDef, k_client_method_count + 1> k_client_methods = [] {
  std::array<PyMethodDef, k_client_method_count + 1> m{};
  m[0] = {"connect", PELQO_FASTCALL(py_connect), k_fastcall, "connect($self, ip, port)\n--\n\n"};
  m[1] = {"disconnect", PELQO_FASTCALL(py_disconnect), METH_NOARGS, "disconnect($self)\n--\n\n"};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((m[2 + I] = {std::get<I>(k_request_rows).name,
                  PELQO_FASTCALL(request_entry<typename std::remove_cvref_t<
                                     decltype(std::get<I>(k_request_rows))>::request>),
                  k_fastcall, k_row_doc<I>.data()}),
     ...);
  }(std::make_index_sequence<k_request_count>{});
  return m;
}();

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

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* slots[k_max_params];
  if (!bind_tuple(state().client_new, args, kwargs, slots)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* client = reinterpret_cast<zel_client*>(self);
  new (&client->connection) network::socket_fd();
  new (&client->borrow) std::atomic<Py_ssize_t>(0);
  client->owner = 0;
  client->borrow_generation = 0;
  client->connection_generation = 0;
  return self;
}

void client_dealloc(PyObject* self) noexcept {
  auto* client = reinterpret_cast<zel_client*>(self);
  // A plain close: nothing is sent to the server.
  client->connection.~socket_fd();
  client->borrow.~atomic();
  Py_TYPE(self)->tp_free(self);
}

PyTypeObject k_client_type = [] {
  PyTypeObject t;
  std::memset(&t, 0, sizeof t);
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
  t.tp_name = "pelqo._core.ZelClient";
  t.tp_basicsize = sizeof(zel_client);
  t.tp_dealloc = client_dealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = "ZelClient()\n--\n\n";
  t.tp_methods = k_client_methods.data();
  t.tp_new = client_new;
  return t;
}();

bool client_type_ready = false;

PyModuleDef k_module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "pelqo._core \xE2\x80\x94 high-performance ZEL data reader",
    // Not -1: a second interpreter runs this init again and is refused.
    sizeof(core_state),
    nullptr,
    nullptr,
    traverse_state,
    nullptr,  // nothing to break: the state holds no cycle
    free_state,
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
  py_ref module{PyModule_Create(&k_module_def)};
  if (!module || !make_state(module.get())) return nullptr;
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

}  // namespace pelqo::module

PyMODINIT_FUNC PyInit__core() {
  using namespace pelqo::module;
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
