#include "table/text_export.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "table/calendar.hpp"

namespace pelqo::table {

namespace {

// Bytes a value other than text can take: "-1.2345678901234567e-308" is 24,
// a timestamp 19, an int64 20; JSON's "-Infinity" with quotes 11.
constexpr std::size_t k_value_bound = 32;

char* put(char* p, std::string_view s) noexcept {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* put_digits(char* p, std::uint64_t v, int width) noexcept {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  for (int pad = width - static_cast<int>(r.ptr - tmp); pad > 0; --pad) *p++ = '0';
  return put(p, {tmp, static_cast<std::size_t>(r.ptr - tmp)});
}

char* put_date(char* p, const civil_day& d) noexcept {
  p = put_digits(p, static_cast<std::uint64_t>(d.year), 4);
  *p++ = '-';
  p = put_digits(p, d.month, 2);
  *p++ = '-';
  return put_digits(p, d.day, 2);
}

char* put_clock(char* p, std::int64_t seconds) noexcept {
  p = put_digits(p, static_cast<std::uint64_t>(seconds / 3600), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(seconds / 60 % 60), 2);
  *p++ = ':';
  return put_digits(p, static_cast<std::uint64_t>(seconds % 60), 2);
}

engine_error no_text(const column& c, const char* what) {
  return engine_error::fixed(error_class::value_error,
                             std::string(what) + " is out of range in column '" + c.name + "'");
}

bool csv_needs_quotes(std::string_view s, bool alone) noexcept {
  if (s.empty()) return alone;
  for (char ch : s) {
    if (ch == ',' || ch == '"' || ch == '\n') return true;
  }
  return false;
}

char* put_csv_text(char* p, std::string_view s, bool alone) noexcept {
  if (!csv_needs_quotes(s, alone)) return put(p, s);
  *p++ = '"';
  for (char ch : s) {
    if (ch == '"') *p++ = '"';
    *p++ = ch;
  }
  *p++ = '"';
  return p;
}

char* put_json_text(char* p, std::string_view s) noexcept {
  static constexpr char k_hex[] = "0123456789abcdef";
  *p++ = '"';
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20 && ch != '"' && ch != '\\') {
      *p++ = ch;
      continue;
    }
    *p++ = '\\';
    switch (ch) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      default:
        p = put(p, "u00");
        *p++ = k_hex[u >> 4];
        *p++ = k_hex[u & 15];
    }
  }
  *p++ = '"';
  return p;
}

// Text bytes a run of rows can take once quoted or escaped: every byte may
// become six ("\u0001"), plus the quotes.
std::size_t text_bound(const column& c, std::int64_t begin, std::int64_t end) noexcept {
  if (!is_text(c.type)) return k_value_bound * static_cast<std::size_t>(end - begin);
  return 6 * static_cast<std::size_t>(c.offset(end) - c.offset(begin)) +
         (k_value_bound + 2) * static_cast<std::size_t>(end - begin);
}

// One value of row `r` (valid) at p; nullptr when it has no text form.
char* put_value(char* p, const column& c, std::size_t r, text_format format, bool alone) noexcept {
  switch (c.type) {
    case column_type::u8: return put_digits(p, c.values_as<std::uint8_t>()[r], 0);
    case column_type::u16: return put_digits(p, c.values_as<std::uint16_t>()[r], 0);
    case column_type::u32: return put_digits(p, c.values_as<std::uint32_t>()[r], 0);
    case column_type::i32: return std::to_chars(p, p + k_value_bound, c.values_as<std::int32_t>()[r]).ptr;
    case column_type::i64: return std::to_chars(p, p + k_value_bound, c.values_as<std::int64_t>()[r]).ptr;
    case column_type::f64: {
      const double v = c.values_as<double>()[r];
      if (format == text_format::json && !std::isfinite(v)) {
        return put(p, std::isnan(v) ? "\"NaN\"" : v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
      }
      return put_double(p, v);
    }
    case column_type::date32: {
      const auto d = civil_from_days(c.values_as<std::int32_t>()[r]);
      if (d.year < 1 || d.year > 9999) return nullptr;
      if (format == text_format::json) *p++ = '"';
      p = put_date(p, d);
      if (format == text_format::json) *p++ = '"';
      return p;
    }
    case column_type::timestamp_s: {
      const std::int64_t s = c.values_as<std::int64_t>()[r];
      // Floor division, written so that no value overflows.
      const std::int64_t days = s / 86400 - (s % 86400 < 0 ? 1 : 0);
      const auto d = civil_from_days(days);
      if (d.year < 1 || d.year > 9999) return nullptr;
      if (format == text_format::json) *p++ = '"';
      p = put_date(p, d);
      *p++ = ' ';
      p = put_clock(p, s - days * 86400);
      if (format == text_format::json) *p++ = '"';
      return p;
    }
    case column_type::time32_s: {
      const std::int32_t s = c.values_as<std::int32_t>()[r];
      if (s < 0 || s >= 86400) return nullptr;
      if (format == text_format::json) *p++ = '"';
      p = put_clock(p, s);
      if (format == text_format::json) *p++ = '"';
      return p;
    }
    case column_type::utf8:
    case column_type::large_utf8: {
      const std::string_view s = c.text_at(static_cast<std::int64_t>(r));
      return format == text_format::json ? put_json_text(p, s) : put_csv_text(p, s, alone);
    }
  }
  return p;
}

const char* what_of(column_type t) noexcept {
  return t == column_type::time32_s ? "a time of day" : "a year";
}

}  // namespace

char* put_double(char* out, double v) noexcept {
  if (std::isnan(v)) return put(out, "nan");
  if (std::isinf(v)) return put(out, v > 0 ? "inf" : "-inf");
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* q = sci;
  char* p = out;
  if (*q == '-') *p++ = *q++;
  // "d.ddde+XX": the digits, then the decimal exponent.
  char digits[20];
  int count = 0;
  for (; *q != 'e'; ++q) {
    if (*q != '.') digits[count++] = *q;
  }
  int exponent = 0;
  std::from_chars(q + (q[1] == '+' ? 2 : 1), end, exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const std::string_view all{digits, static_cast<std::size_t>(count)};
  if (point <= -4 || point > 16) {
    *p++ = digits[0];
    if (count > 1) {
      *p++ = '.';
      p = put(p, all.substr(1));
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    return put_digits(p, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent), 2);
  }
  if (point <= 0) {
    p = put(p, "0.");
    for (int i = point; i < 0; ++i) *p++ = '0';
    return put(p, all);
  }
  if (point >= count) {
    p = put(p, all);
    for (int i = count; i < point; ++i) *p++ = '0';
    return put(p, ".0");
  }
  p = put(p, all.substr(0, static_cast<std::size_t>(point)));
  *p++ = '.';
  return put(p, all.substr(static_cast<std::size_t>(point)));
}

std::string text_head(const text_layout& layout) {
  if (layout.format == text_format::json) return "[";
  std::string out;
  const bool alone = layout.names.size() == 1;
  for (std::size_t i = 0; i < layout.names.size(); ++i) {
    if (i) out += ',';
    const std::string& name = layout.names[i];
    std::string field(2 * name.size() + 2, '\0');
    field.resize(static_cast<std::size_t>(put_csv_text(field.data(), name, alone) - field.data()));
    out += field;
  }
  out += '\n';
  return out;
}

std::string text_tail(const text_layout& layout, std::int64_t rows) {
  if (layout.format == text_format::csv) return {};
  return rows > 0 ? "\n]\n" : "]\n";
}

status append_text_rows(const table& t, const text_layout& layout, std::int64_t begin,
                        std::int64_t end, buffer& out) {
  const bool json = layout.format == text_format::json;
  const std::size_t width = layout.columns.size();
  // JSON keys with what comes before them: {"open":  and , "close": .
  std::vector<std::string> keys;
  std::size_t bound = 4;  // a row's own punctuation
  if (json) {
    for (std::size_t i = 0; i < width; ++i) {
      const std::string& name = layout.names[i];
      std::string key(6 * name.size() + 8, '\0');
      char* p = put(key.data(), i == 0 ? "{" : ", ");
      p = put_json_text(p, name);
      p = put(p, ": ");
      key.resize(static_cast<std::size_t>(p - key.data()));
      bound += key.size();
      keys.push_back(std::move(key));
    }
  }
  std::size_t need = (bound + width + 2) * static_cast<std::size_t>(end - begin);
  for (std::size_t col : layout.columns) need += text_bound(t.columns[col], begin, end);
  const std::size_t at = out.size();
  if (!out.resize(at + need)) return out_of_memory();
  char* const base = reinterpret_cast<char*>(out.data());
  char* p = base + at;
  const bool alone = width == 1;
  for (std::int64_t row = begin; row < end; ++row) {
    const auto r = static_cast<std::size_t>(row);
    if (json) p = put(p, row == 0 ? "\n" : ",\n");
    for (std::size_t i = 0; i < width; ++i) {
      const column& c = t.columns[layout.columns[i]];
      if (json) {
        p = put(p, keys[i]);
      } else if (i) {
        *p++ = ',';
      }
      if (!c.is_valid(row)) {
        if (json) p = put(p, "null");
        else if (alone) p = put(p, "\"\"");
        continue;
      }
      char* next = put_value(p, c, r, layout.format, alone);
      if (!next) {
        (void)out.resize(at);  // shrinking never fails
        return no_text(c, what_of(c.type));
      }
      p = next;
    }
    if (json) {
      p = put(p, width ? "}" : "{}");
    } else {
      *p++ = '\n';
    }
  }
  (void)out.resize(static_cast<std::size_t>(p - base));
  return ok_status();
}

}  // namespace pelqo::table
