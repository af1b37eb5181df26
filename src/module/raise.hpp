// The one place where engine errors become Python exceptions.
#pragma once

#include <exception>
#include <new>

#include "module/py_ref.hpp"
#include "module/shared.hpp"
#include "base/result.hpp"

namespace pelqo::module {

// Sets the Python exception for an engine error; always returns nullptr.
PyObject* raise_engine_error(const engine_error& e) noexcept;

// PanicException(message).
PyObject* raise_panic(const char* message) noexcept;

PyObject* raise_no_memory() noexcept;

// A new PanicException class; pelqo._core makes the one every module of the
// package raises (module/shared.hpp).
PyObject* make_panic_class() noexcept;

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

}  // namespace pelqo::module
