#include "module/core/state.hpp"

#include "module/core/answers.hpp"

#include <new>
#include <string>

#include "reader/day_file.hpp"
#include "reader/minute_file.hpp"

namespace pelqo::module {

namespace {

// The state in the module object, which the module keeps for the life of the
// process (one interpreter only, the module is never unloaded).
core_state* the_state = nullptr;

// The parameters and the dict shape of every request row.
bool make_request_rows(core_state& s) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      const auto& row = std::get<I>(k_request_rows);
      using request = typename std::remove_cvref_t<decltype(row)>::request;
      constexpr auto& params = protocol::request_description<request>::params;
      const char* names[params.size()];
      for (std::size_t i = 0; i < params.size(); ++i) names[i] = params[i].name;
      if (!s.request_params[I].make(std::string("ZelClient.") + row.name + "()", names, params.size())) {
        return false;
      }
      using record = typename request::record;
      if constexpr (requires { protocol::record_description<record>::fields; }) {
        return s.request_shapes[I].template make_for<record>(answer<request>::leading);
      }
      return true;
    }() && ...);
  }(std::make_index_sequence<k_request_count>{});
}

bool make_objects(core_state& s) {
  s.panic_exception = py_ref{make_panic_class()};
  if (!s.panic_exception) return false;
  py_ref abc{PyImport_ImportModule("collections.abc")};
  if (!abc) return false;
  s.abc_sequence = py_ref{PyObject_GetAttrString(abc.get(), "Sequence")};
  if (!s.abc_sequence) return false;
  s.api = {s.panic_exception.get(), s.abc_sequence.get()};
  install_native_api(s.api);

  static constexpr const char* no_params[] = {nullptr};
  static constexpr const char* connect[] = {"ip", "port"};
  static constexpr const char* daily[] = {"filepath", "price_coeff", "vol_coeff"};
  static constexpr const char* minute[] = {"filepath"};
  static constexpr const char* ping[] = {"servers"};
  return s.client_new.make("ZelClient.__new__()", std::span(no_params, 0), 0) &&
         s.connect.make("ZelClient.connect()", connect) &&
         s.read_daily_bars.make("read_daily_bars()", daily, 1) &&
         s.read_minute_bars.make("read_minute_bars()", minute) &&
         s.ping_servers.make("ping_servers()", ping) && make_request_rows(s) &&
         s.day_bar.make_for<reader::day_bar>() && s.minute_bar.make_for<reader::minute_bar>();
}

}  // namespace

bool make_state(PyObject* module) noexcept {
  void* memory = PyModule_GetState(module);
  if (!memory) return false;
  try {
    auto* s = new (memory) core_state;
    if (!make_objects(*s)) {
      s->~core_state();
      return false;
    }
    the_state = s;
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

int traverse_state(PyObject* module, visitproc visit, void* arg) {
  auto* s = static_cast<core_state*>(PyModule_GetState(module));
  if (s != the_state) return 0;  // not made (a failed initialisation)
  // The two classes; the binder's names and the dict templates hold only
  // strings and None, which take part in no cycle.
  Py_VISIT(s->panic_exception.get());
  Py_VISIT(s->abc_sequence.get());
  return 0;
}

void free_state(void* module) {
  auto* s = static_cast<core_state*>(PyModule_GetState(static_cast<PyObject*>(module)));
  if (s && s == the_state) {
    s->~core_state();
    the_state = nullptr;
  }
}

core_state& state() noexcept { return *the_state; }

}  // namespace pelqo::module
