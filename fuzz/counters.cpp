// The bounds of the fuzzer's edge counters, one byte per edge of all
// instrumented code, as the linker names the section's ends. This file is
// built without coverage: the instrumented files declare these names their
// own way, and a declaration there would take their counters off the books.
#include <cstdint>

extern "C" {
extern std::uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern std::uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

namespace pelqo::fuzz {

std::uint8_t* counters_begin() { return __start___sancov_cntrs; }
std::uint8_t* counters_end() { return __stop___sancov_cntrs; }

}  // namespace pelqo::fuzz
