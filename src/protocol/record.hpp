// Record descriptions: one constexpr table per native record type, naming its
// fields in output order, the native type each field has and where it lives
// in the record. The dict builder and the column builder each walk these
// tables; neither spells out a record's fields again.
//
// A description is a specialisation next to the record's parser:
//
//   template <> struct record_description<bar_record> {
//     static constexpr std::array fields{
//         PELQO_FIELD(bar_record, datetime, bar_datetime),
//         PELQO_FIELD(bar_record, open, f64),
//         PELQO_NAMED_FIELD(bar_record, vol, "vol", f64),
//     };
//   };
//
// PELQO_FIELD checks at compile time that the member has the native type of
// its kind, so a table cannot disagree with the struct it describes.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "protocol/codecs.hpp"
#include "text/decimal.hpp"

namespace pelqo::protocol {

// What a field is natively; kind_traits below says what each kind means.
enum class value_kind : std::uint8_t {
  f64,              // double                       -> float
  i64,              // std::int64_t                 -> int
  u32,              // std::uint32_t                -> int
  u16,              // std::uint16_t                -> int
  u8,               // std::uint8_t                 -> int
  bar_datetime,     // protocol::bar_datetime       -> str "2024-03-15 09:35"
  day_date,         // std::uint32_t YYYYMMDD       -> str "2024-03-15"
  clock_minutes,    // std::uint16_t since midnight -> str "09:35"
  text,             // std::string_view, UTF-8      -> str
  string,           // std::string, UTF-8           -> str
  category_name,    // std::uint8_t event category  -> str, the category's name
};
inline constexpr std::size_t k_value_kind_count = 11;
static_assert(static_cast<std::size_t>(value_kind::category_name) + 1 == k_value_kind_count);

// What a value is to whoever shows it (a dict, a column): every layer reads
// a kind through its form, so that a kind is described once, in its row.
enum class value_form : std::uint8_t {
  number,         // the native arithmetic value
  text,           // UTF-8 text
  category_name,  // a code shown by its name (the description's category_names)
  timestamp,      // a date and a time of day
  date,           // a calendar day
  clock,          // a time of day
};

// Whether values of the form are text (of variable width).
constexpr bool is_text_form(value_form f) noexcept {
  return f == value_form::text || f == value_form::category_name;
}

// Whether values of the form are calendar fields (civil() of the row): a
// value that names no calendar day or time is a null in a column.
constexpr bool is_calendar_form(value_form f) noexcept {
  return f == value_form::timestamp || f == value_form::date || f == value_form::clock;
}

// One row per kind: its native type, its form, and for the calendar forms
// `civil`, the value's fields as written (unvalidated; the fields the form
// does not have are 0).
template <value_kind K> struct kind_traits;
template <class Native, value_form Form>
struct kind_row {
  using native = Native;
  static constexpr value_form form = Form;
};
template <> struct kind_traits<value_kind::f64> : kind_row<double, value_form::number> {};
template <> struct kind_traits<value_kind::i64> : kind_row<std::int64_t, value_form::number> {};
template <> struct kind_traits<value_kind::u32> : kind_row<std::uint32_t, value_form::number> {};
template <> struct kind_traits<value_kind::u16> : kind_row<std::uint16_t, value_form::number> {};
template <> struct kind_traits<value_kind::u8> : kind_row<std::uint8_t, value_form::number> {};
template <>
struct kind_traits<value_kind::bar_datetime> : kind_row<bar_datetime, value_form::timestamp> {
  static constexpr bar_datetime civil(const bar_datetime& v) noexcept { return v; }
};
template <> struct kind_traits<value_kind::day_date> : kind_row<std::uint32_t, value_form::date> {
  static constexpr bar_datetime civil(std::uint32_t v) noexcept {
    return {v / 10000, v % 10000 / 100, v % 100, 0, 0};
  }
};
template <>
struct kind_traits<value_kind::clock_minutes> : kind_row<std::uint16_t, value_form::clock> {
  static constexpr bar_datetime civil(std::uint16_t v) noexcept {
    return {0, 0, 0, v / 60u, v % 60u};
  }
};
template <> struct kind_traits<value_kind::text> : kind_row<std::string_view, value_form::text> {};
template <> struct kind_traits<value_kind::string> : kind_row<std::string, value_form::text> {};
template <>
struct kind_traits<value_kind::category_name>
    : kind_row<std::uint8_t, value_form::category_name> {};

// The native type of a field of kind K.
template <value_kind K>
using native_t = typename kind_traits<K>::native;

// Calls fn(std::integral_constant<value_kind, K>{}) for the kind `k`: the
// run-time form of the rows (a column's type from its kind).
template <class Fn>
constexpr auto visit_kind(value_kind k, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    using out = decltype(fn(std::integral_constant<value_kind, value_kind{}>{}));
    out result{};
    ((k == static_cast<value_kind>(I)
          ? (result = fn(std::integral_constant<value_kind, static_cast<value_kind>(I)>{}), 0)
          : 0),
     ...);
    return result;
  }(std::make_index_sequence<k_value_kind_count>{});
}

// The form of kind K, at compile time and at run time.
template <value_kind K>
inline constexpr value_form form_of_v = kind_traits<K>::form;
constexpr value_form form_of(value_kind k) noexcept {
  return visit_kind(k, [](auto kind) { return kind_traits<kind.value>::form; });
}

// The text a calendar value shows: "year-MM-DD" (date), "hh:mm" (clock) or
// both with a space between (timestamp); the year in plain decimal, the other
// fields at least two digits, nothing validated. Writes at most
// k_calendar_text_max bytes; returns the length. Inline, so that a caller's
// constant form leaves no branch (one text per record of a dict list).
inline constexpr std::size_t k_calendar_text_max = 5 * 10 + 4;
inline std::size_t format_calendar(value_form form, const bar_datetime& v, char* out) noexcept {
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

struct field_desc {
  std::string_view name;  // the dict key and the column name
  value_kind kind;
  std::size_t offset;  // of the member in the record (offsetof)
};

// Specialised per record type with `static constexpr std::array<field_desc,
// N> fields`, in output order.
template <class Record>
struct record_description;

// A record whose fields depend on its content (an ex-rights event's fields
// follow its category) lists every field once in `fields` and adds
//   static constexpr std::array<field_set, V> variants;   // fields per variant
//   static std::size_t variant_of(const Record&) noexcept; // index into variants
// A variant's output has its fields in the order of `fields`.
using field_set = std::uint64_t;  // bit i: fields[i] is present

// The set of the fields called `names`; a name that is not among `fields`
// does not compile.
template <std::size_t N>
consteval field_set fields_named(const std::array<field_desc, N>& fields,
                                 std::initializer_list<std::string_view> names) {
  field_set set = 0;
  for (std::string_view name : names) {
    std::size_t i = 0;
    while (i < N && fields[i].name != name) ++i;
    if (i == N) throw "a field set names a field the record does not have";
    set |= field_set{1} << i;
  }
  return set;
}

template <class Record>
concept has_variants = requires(const Record& r) {
  record_description<Record>::variants;
  { record_description<Record>::variant_of(r) } -> std::convertible_to<std::size_t>;
};

// How a body walk ended: every record the body holds was handed to the sink,
// or the sink refused one (a refused record is the last one handed over).
enum class walk_end : std::uint8_t { finished, stopped };

// What every body parser hands its records to: sink(record) returns false
// to stop the walk (a Python failure while building, a full buffer). A sink
// may also have reserve(n), which the parser calls once, before the first
// record, with an upper bound on the records to come, and announce(n),
// called before that with the number of records the body says it holds
// (which a body cut short does not).
template <class S, class Record>
concept record_sink = requires(S& s, const Record& r) {
  { s(r) } -> std::convertible_to<bool>;
};

// Calls sink.reserve(n) if the sink has one.
template <class Sink>
void reserve_in(Sink& sink, std::size_t n) {
  if constexpr (requires { sink.reserve(n); }) sink.reserve(n);
}

// Calls sink.announce(n) if the sink has one.
template <class Sink>
void announce_in(Sink& sink, std::size_t n) {
  if constexpr (requires { sink.announce(n); }) sink.announce(n);
}

// Reads the u16 count of records a body announces, announces it to the sink
// and reserves it there, capped by the records of at least `min_size` bytes
// the rest can hold; nothing for a body that ends before its count.
template <class Sink>
std::optional<std::size_t> read_record_count(base::byte_cursor& cur, Sink& sink,
                                             std::size_t min_size) {
  const auto announced = cur.read_u16le();
  if (!announced) return std::nullopt;
  const std::size_t n = *announced;
  const std::size_t fit = cur.remaining() / min_size;
  announce_in(sink, n);
  reserve_in(sink, n < fit ? n : fit);
  return n;
}

// The field of kind K at `offset` in `record`.
template <value_kind K, class Record>
const native_t<K>& field_at(const Record& record, std::size_t offset) noexcept {
  return *reinterpret_cast<const native_t<K>*>(reinterpret_cast<const char*>(&record) + offset);
}

}  // namespace pelqo::protocol

// One field_desc for Record::member named `name`, checked to have the native
// type of value_kind::kind.
#define PELQO_NAMED_FIELD(Record, member, name, kind)                                          \
  ([]() consteval {                                                                           \
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(Record::member)>,               \
                                 ::pelqo::protocol::native_t<::pelqo::protocol::value_kind::kind>>, \
                  #Record "::" #member " does not have the native type of " #kind);          \
    return ::pelqo::protocol::field_desc{name, ::pelqo::protocol::value_kind::kind,                  \
                                      offsetof(Record, member)};                              \
  }())

// The same, named after the member.
#define PELQO_FIELD(Record, member, kind) PELQO_NAMED_FIELD(Record, member, #member, kind)
