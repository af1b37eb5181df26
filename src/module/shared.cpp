#include "module/shared.hpp"

namespace pelqo::py {

namespace {
native_api the_api{};
}  // namespace

void install_native_api(const native_api& api) noexcept { the_api = api; }

bool import_native_api() noexcept {
  const auto* api = static_cast<const native_api*>(PyCapsule_Import(k_native_api_capsule, 0));
  if (!api) return false;
  install_native_api(*api);
  return true;
}

const native_api& shared_objects() noexcept { return the_api; }

}  // namespace pelqo::py
