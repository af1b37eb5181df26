#include <cstdlib>
#include <cstring>

#include "check.hpp"

namespace pelqo::test {

namespace {
int g_failures = 0;
}

std::vector<test_case>& registry() {
  static std::vector<test_case> cases;
  return cases;
}

void fail(const char* file, int line, const std::string& what) {
  ++g_failures;
  if (g_failures <= 50) std::fprintf(stderr, "%s:%d: FAILED %s\n", file, line, what.c_str());
}

std::vector<std::uint8_t> hex(const char* text) {
  std::vector<std::uint8_t> out;
  const char* p = text;
  while (*p) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    char pair[3] = {p[0], p[1], 0};
    out.push_back(static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16)));
    p += 2;
  }
  return out;
}

std::string show(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

}  // namespace pelqo::test

int main(int argc, char** argv) {
  using namespace pelqo::test;
  int run = 0;
  for (const auto& t : registry()) {
    if (argc > 1 && std::strstr(t.name, argv[1]) == nullptr) continue;
    const int before = g_failures;
    t.body();
    ++run;
    std::fprintf(stderr, "%s %s\n", g_failures == before ? "ok  " : "FAIL", t.name);
  }
  std::fprintf(stderr, "%d test cases, %d failed checks\n", run, g_failures);
  return g_failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
