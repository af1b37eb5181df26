#include "protocol/record.hpp"

#include "text/decimal.hpp"

namespace pelqo::protocol {

std::size_t format_calendar(value_form form, const bar_datetime& v, char* out) noexcept {
  char* p = out;
  if (form != value_form::clock) {
    p = text::put_decimal(p, v.year, 1);
    *p++ = '-';
    p = text::put_two_digits(p, v.month);
    *p++ = '-';
    p = text::put_two_digits(p, v.day);
    if (form == value_form::timestamp) *p++ = ' ';
  }
  if (form != value_form::date) {
    p = text::put_two_digits(p, v.hour);
    *p++ = ':';
    p = text::put_two_digits(p, v.minute);
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace pelqo::protocol
