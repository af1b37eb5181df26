// The Python objects the shared module code uses, one set per process:
// pelqo._core makes them in its initialisation and hands them to the
// package's other extension modules through a capsule, so that every module
// raises the same PanicException.
#pragma once

#include "module/py_ref.hpp"

namespace pelqo::module {

struct native_api {
  PyObject* panic_exception;  // PanicException
  PyObject* abc_sequence;     // collections.abc.Sequence
};

// The capsule's name; the capsule is pelqo._core.__native_api__.
inline constexpr const char* k_native_api_capsule = "pelqo._core.__native_api__";

// Installs the objects for the shared code of this extension module. Called
// by the module's initialisation, before any entry point can run.
void install_native_api(const native_api& api) noexcept;

// For a module other than pelqo._core: imports pelqo._core's capsule and
// installs what it holds. False with an exception set.
bool import_native_api() noexcept;

// The installed objects.
const native_api& shared_objects() noexcept;

}  // namespace pelqo::module
