// The column builder over record descriptions: a record's columns (names
// and types) and the writing of one record into them follow from its
// description, the same table the dict builder walks. Two ways to fill:
//   put_record     into row `row` of columns allocated at their final length
//                  (any thread, its own rows; fixed-width kinds only)
//   append_record  onto growing column builders (network answers)
// Each kind fills its column by its form (protocol::kind_traits, one row
// per kind); a time that names no calendar value is a null.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "protocol/record.hpp"
#include "table/calendar.hpp"
#include "table/table.hpp"

namespace pelqo::table {

// A server bar's date and time as seconds, or k_null_time.
constexpr std::int64_t bar_time_seconds(const protocol::bar_datetime& d) noexcept {
  if (!is_calendar_day(d.year, d.month, d.day) || d.hour >= 24 || d.minute >= 60) {
    return k_null_time;
  }
  return days_from_civil(d.year, d.month, d.day) * 86400 + std::int64_t{d.hour} * 3600 +
         std::int64_t{d.minute} * 60;
}

// How each form of field fills its column: the column type and, for the
// calendar forms, the value the column stores (from the field's calendar
// fields, protocol::kind_traits<K>::civil) with the null marker that fields
// naming no calendar day or time become. The kinds themselves are described
// once, in protocol::kind_traits.
template <protocol::value_form F> struct form_column;
template <> struct form_column<protocol::value_form::text> {
  static constexpr column_type type = column_type::utf8;
};
template <> struct form_column<protocol::value_form::category_name> {
  static constexpr column_type type = column_type::utf8;
};
template <> struct form_column<protocol::value_form::timestamp> {
  static constexpr column_type type = column_type::timestamp_s;
  static constexpr std::int64_t null = k_null_time;
  static constexpr std::int64_t stored(const protocol::bar_datetime& c) noexcept {
    return bar_time_seconds(c);
  }
};
template <> struct form_column<protocol::value_form::date> {
  static constexpr column_type type = column_type::date32;
  static constexpr std::int32_t null = k_null_date;
  static constexpr std::int32_t stored(const protocol::bar_datetime& c) noexcept {
    if (!is_calendar_day(c.year, c.month, c.day)) return k_null_date;
    return static_cast<std::int32_t>(days_from_civil(c.year, c.month, c.day));
  }
};
template <> struct form_column<protocol::value_form::clock> {
  static constexpr column_type type = column_type::time32_s;
  static constexpr std::int32_t null = k_null_clock;
  static constexpr std::int32_t stored(const protocol::bar_datetime& c) noexcept {
    if (c.hour >= 24 || c.minute >= 60) return k_null_clock;
    return static_cast<std::int32_t>(c.hour * 3600 + c.minute * 60);
  }
};

// The column type of a number: its native type's.
template <class T>
constexpr column_type number_column_type() noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return column_type::f64;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return column_type::i64;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return column_type::u32;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return column_type::u16;
  } else {
    static_assert(std::is_same_v<T, std::uint8_t>, "a number kind without a column type");
    return column_type::u8;
  }
}

template <protocol::value_kind K>
constexpr column_type column_type_of() noexcept {
  if constexpr (protocol::form_of_v<K> == protocol::value_form::number) {
    return number_column_type<protocol::native_t<K>>();
  } else {
    return form_column<protocol::form_of_v<K>>::type;
  }
}

constexpr column_type column_type_of(protocol::value_kind k) noexcept {
  return protocol::visit_kind(k, [](auto kind) { return column_type_of<kind.value>(); });
}

// A daily file's YYYYMMDD as days, or k_null_date.
constexpr std::int32_t day_date_days(std::uint32_t date) noexcept {
  using protocol::value_kind;
  return form_column<protocol::value_form::date>::stored(
      protocol::kind_traits<value_kind::day_date>::civil(date));
}

// Whether fields of kind `k` fill string columns (of variable width).
constexpr bool is_text_kind(protocol::value_kind k) noexcept {
  return column_type_of(k) == column_type::utf8;
}

// The columns of Record, in its description's order.
template <class Record>
constexpr auto record_schema() noexcept {
  constexpr auto& fields = protocol::record_description<Record>::fields;
  std::array<column_spec, fields.size()> out{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out[i] = {fields[i].name, column_type_of(fields[i].kind)};
  }
  return out;
}

namespace detail {

// The value a fixed-width field stores in its column.
template <protocol::value_kind K>
constexpr auto column_value(const protocol::native_t<K>& v) noexcept {
  if constexpr (protocol::is_calendar_form(protocol::form_of_v<K>)) {
    return form_column<protocol::form_of_v<K>>::stored(protocol::kind_traits<K>::civil(v));
  } else {
    return v;
  }
}

template <protocol::value_kind K>
inline constexpr bool has_null = protocol::is_calendar_form(protocol::form_of_v<K>);

template <protocol::value_kind K>
constexpr bool is_null_value(const auto& stored) noexcept {
  if constexpr (has_null<K>) {
    return stored == form_column<protocol::form_of_v<K>>::null;
  } else {
    return false;
  }
}

template <class Record, std::size_t... I>
void put_fields(void* const* base, std::size_t row, const Record& r, std::int64_t* nulls,
                std::index_sequence<I...>) noexcept {
  constexpr auto& f = protocol::record_description<Record>::fields;
  (
      [&] {
        constexpr protocol::value_kind k = f[I].kind;
        static_assert(!is_text_kind(k), "put_record fills fixed-width columns only");
        const auto v = column_value<k>(protocol::field_at<k>(r, f[I].offset));
        static_cast<std::remove_const_t<decltype(v)>*>(base[I])[row] = v;
        if constexpr (has_null<k>) nulls[I] += is_null_value<k>(v);
      }(),
      ...);
}

// A record with variants (an ex-rights event names its fields after its
// category) has a null in every column its variant lacks.
template <class Record, std::size_t Skip, std::size_t... I>
void append_fields(table_builder& b, std::size_t first, const Record& r, protocol::field_set present,
                   std::index_sequence<I...>) noexcept {
  constexpr auto& f = protocol::record_description<Record>::fields;
  (
      [&] {
        constexpr protocol::value_kind k = f[I + Skip].kind;
        column_builder& col = b[first + I];
        if (!(present >> (I + Skip) & 1u)) {
          col.push_null();
          return;
        }
        const auto& v = protocol::field_at<k>(r, f[I + Skip].offset);
        if constexpr (protocol::form_of_v<k> == protocol::value_form::category_name) {
          col.push_text(protocol::record_description<Record>::category_names[
              protocol::record_description<Record>::name_index(v)]);
        } else if constexpr (protocol::form_of_v<k> == protocol::value_form::text) {
          col.push_text(v);
        } else {
          const auto stored = column_value<k>(v);
          if (is_null_value<k>(stored)) {
            col.push_null();
          } else {
            col.push(stored);
          }
        }
      }(),
      ...);
}

}  // namespace detail

// Column base pointers for put_record: the value buffers of the record's
// columns, in order.
template <class Record>
using record_slots = std::array<void*, protocol::record_description<Record>::fields.size()>;

// Writes `r` into row `row`; adds the nulls written to each column's count.
template <class Record>
void put_record(const record_slots<Record>& base, std::size_t row, const Record& r,
                std::int64_t* nulls) noexcept {
  constexpr std::size_t n = protocol::record_description<Record>::fields.size();
  detail::put_fields(base.data(), row, r, nulls, std::make_index_sequence<n>{});
}

// Appends the fields of `r` from field `Skip` on (all of them by default) to
// the builder's columns from `first` on.
template <class Record, std::size_t Skip = 0>
void append_record(table_builder& b, std::size_t first, const Record& r) noexcept {
  using desc = protocol::record_description<Record>;
  constexpr std::size_t n = desc::fields.size();
  static_assert(Skip <= n);
  protocol::field_set present = ~protocol::field_set{0};
  if constexpr (protocol::has_variants<Record>) present = desc::variants[desc::variant_of(r)];
  detail::append_fields<Record, Skip>(b, first, r, present, std::make_index_sequence<n - Skip>{});
}

}  // namespace pelqo::table
