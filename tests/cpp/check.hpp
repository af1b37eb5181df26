// A minimal test harness: TEST cases register themselves, CHECK records a
// failure with its location and goes on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace pelqo::test {

struct test_case {
  const char* name;
  std::function<void()> body;
};

std::vector<test_case>& registry();
void fail(const char* file, int line, const std::string& what);

struct registrar {
  registrar(const char* name, std::function<void()> body) {
    registry().push_back({name, std::move(body)});
  }
};

// The input copied into a heap block of exactly its size, so that the
// sanitizer sees any read past the end.
class exact_buffer {
 public:
  explicit exact_buffer(const std::vector<std::uint8_t>& bytes)
      : size_(bytes.size()), data_(new std::uint8_t[bytes.size() ? bytes.size() : 1]) {
    for (std::size_t i = 0; i < size_; ++i) data_[i] = bytes[i];
  }
  ~exact_buffer() { delete[] data_; }
  exact_buffer(const exact_buffer&) = delete;
  exact_buffer& operator=(const exact_buffer&) = delete;
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::uint8_t* data_;
};

// "81 30 FF" -> bytes.
std::vector<std::uint8_t> hex(const char* text);
// Printable form of a byte string for failure messages.
std::string show(const std::string& s);

}  // namespace pelqo::test

#define PELQO_CAT2(a, b) a##b
#define PELQO_CAT(a, b) PELQO_CAT2(a, b)
#define TEST(name)                                                          \
  static void PELQO_CAT(test_, name)();                                     \
  static const ::pelqo::test::registrar PELQO_CAT(reg_, name){#name,        \
                                                              PELQO_CAT(test_, name)}; \
  static void PELQO_CAT(test_, name)()

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) ::pelqo::test::fail(__FILE__, __LINE__, #cond);             \
  } while (0)

#define CHECK_MSG(cond, msg)                                                 \
  do {                                                                       \
    if (!(cond)) ::pelqo::test::fail(__FILE__, __LINE__, std::string(#cond) + ": " + (msg)); \
  } while (0)
