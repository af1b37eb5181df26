// answer(method, body, *args): the product's answer path for one ZelClient
// request row on a body held in memory, without a connection: the arguments
// are converted as the method converts them, and the body becomes the
// method's result through the same code. So a parse can be timed on its own.
#include <string_view>

#include "module/core/answers.hpp"
#include "module/core/call.hpp"
#include "module/core/requests.hpp"
#include "module/raise.hpp"

namespace {

using namespace pelqo;

// Per request row, like the module's state: parameters and dict shape.
struct row_state {
  module::parameters params;
  module::dict_shape shape;
};
row_state* the_rows = nullptr;

template <class Request>
PyObject* run(row_state& row, base::bytes_view body, PyObject* const* args, Py_ssize_t nargs) {
  module::call_args call;
  if (!call.bind_args(row.params, args, nargs, nullptr)) return nullptr;
  Request request{};
  if (!call.to_request(request)) return nullptr;
  return module::answer<Request>::make(request, body, row.shape, call.slots);
}

PyObject* answer(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2 || !PyUnicode_Check(args[0]) || !PyBytes_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "answer(method: str, body: bytes, *args)");
    return nullptr;
  }
  const std::string_view method = PyUnicode_AsUTF8(args[0]);
  const base::bytes_view body{reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(args[1])),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(args[1]))};
  return module::guarded([&]() -> PyObject* {
    PyObject* result = nullptr;
    bool found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((!found && method == std::get<I>(module::k_request_rows).name
            ? (found = true,
               result = run<typename std::remove_cvref_t<decltype(std::get<I>(module::k_request_rows))>::request>(
                   the_rows[I], body, args + 2, nargs - 2),
               0)
            : 0),
       ...);
    }(std::make_index_sequence<module::k_request_count>{});
    if (!found) PyErr_Format(PyExc_ValueError, "no request method %s", PyUnicode_AsUTF8(args[0]));
    return result;
  });
}

bool make_rows() {
  the_rows = new row_state[module::k_request_count];
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      using request = typename std::remove_cvref_t<decltype(std::get<I>(module::k_request_rows))>::request;
      constexpr auto& params = protocol::request_description<request>::params;
      const char* names[params.size()];
      for (std::size_t i = 0; i < params.size(); ++i) names[i] = params[i].name;
      if (!the_rows[I].params.make(std::get<I>(module::k_request_rows).name, names, params.size())) return false;
      using record = typename request::record;
      if constexpr (requires { protocol::record_description<record>::fields; }) {
        return the_rows[I].shape.template make_for<record>(module::answer<request>::leading);
      }
      return true;
    }() && ...);
  }(std::make_index_sequence<module::k_request_count>{});
}

PyMethodDef methods[] = {
    {"answer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(answer)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "answers", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_answers() {
  // PanicException and the Sequence class come from pelqo._core, as in _bulk.
  if (!pelqo::module::import_native_api() || !make_rows()) return nullptr;
  return PyModule_Create(&module_def);
}
