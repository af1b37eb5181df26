// The one place where engine errors become Python exceptions.
#pragma once

#include <exception>
#include <new>

#include "module/py_ref.hpp"
#include "protocol/result.hpp"

namespace pelqo::py {

// Sets the Python exception for an engine error; always returns nullptr.
PyObject* raise_engine_error(const engine_error& e) noexcept;

// PanicException(message).
PyObject* raise_panic(const char* message) noexcept;

// The class raise_panic raises, one per process: pelqo._core makes it
// (make_panic_class) and every extension module of the package installs it
// in its initialisation, before any entry point can run.
void install_panic_class(PyObject* cls) noexcept;
PyObject* make_panic_class() noexcept;

// What pelqo._core hands to the package's other extension modules, as the
// capsule `pelqo._core.__native_api__`.
struct native_api {
  PyObject* panic_exception;
};
inline constexpr const char* k_native_api_capsule = "pelqo._core.__native_api__";

// For a module other than pelqo._core: imports pelqo._core's capsule and
// installs what it holds. False with an exception set.
bool import_native_api() noexcept;

PyObject* raise_no_memory() noexcept;

// Runs an entry point body; any escaped C++ exception becomes PanicException.
template <class Fn>
PyObject* guarded(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return raise_no_memory();
  } catch (const std::exception& e) {
    return raise_panic(e.what());
  } catch (...) {
    return raise_panic("unknown internal fault");
  }
}

}  // namespace pelqo::py
