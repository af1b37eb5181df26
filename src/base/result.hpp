// Engine results: a value or an engine_error, never an exception across layers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace pelqo::base {

// What kind of failure a fixed engine error is; the module layer picks the
// exception it raises for each (module/raise.cpp).
enum class error_class : std::uint8_t {
  connection_error,  // the server or the connection is not usable
  value_error,       // an argument the engine refuses
  os_error,          // any other system failure
  file_not_found,    // a path that does not exist
};

// "{description} (os error {n})", the one place this text is made.
std::string os_error_text(int err);

struct engine_error {
  enum class kind : std::uint8_t {
    fixed,  // `cls` and `message` are final
    os,     // the module picks the exception from `os_errno`; message is the failure text
    panic,  // an internal fault of the engine
    // The caller's own check ended a wait (wait_hooks::on_interrupt); the
    // caller holds the reason, e.g. the exception a signal handler raised.
    aborted,
  };
  kind what = kind::fixed;
  error_class cls = error_class::os_error;
  int os_errno = 0;  // 0 when the failure carries no error number
  std::string message;

  static engine_error fixed(error_class c, std::string text) {
    return {kind::fixed, c, 0, std::move(text)};
  }
  // An operating-system failure: errno saved at the failure site.
  static engine_error os(int err) { return {kind::os, error_class::os_error, err, os_error_text(err)}; }
  // An I/O failure without an error number ("failed to fill whole buffer").
  static engine_error io(std::string text) {
    return {kind::os, error_class::os_error, 0, std::move(text)};
  }
  static engine_error panic(std::string text) {
    return {kind::panic, error_class::os_error, 0, std::move(text)};
  }
  static engine_error aborted() {
    return {kind::aborted, error_class::os_error, 0, "operation aborted by its caller"};
  }
};

template <class T>
class [[nodiscard]] result {
 public:
  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  result(engine_error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const engine_error& error() const& { return std::get<1>(v_); }
  engine_error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, engine_error> v_;
};

struct done {};
using status = result<done>;
inline status ok_status() { return done{}; }

}  // namespace pelqo::base

// Every layer above the protocol reports failures with these.
namespace pelqo {
using base::done;
using base::engine_error;
using base::error_class;
using base::ok_status;
using base::os_error_text;
using base::result;
using base::status;
}  // namespace pelqo
