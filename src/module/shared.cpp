#include "module/shared.hpp"

namespace pelqo::module {

namespace {
native_api the_api{};
}  // namespace

void install_native_api(const native_api& api) noexcept { the_api = api; }

bool import_native_api() noexcept {
  // Imported by its full name: the package may still be initialising, and
  // have no attribute _core yet.
  py_ref core{PyImport_ImportModule("pelqo._core")};
  if (!core) return false;
  py_ref capsule{PyObject_GetAttrString(core.get(), "__native_api__")};
  if (!capsule) return false;
  const auto* api =
      static_cast<const native_api*>(PyCapsule_GetPointer(capsule.get(), k_native_api_capsule));
  if (!api) return false;
  install_native_api(*api);
  return true;
}

const native_api& shared_objects() noexcept { return the_api; }

}  // namespace pelqo::module
