// The dict builder: one dict per native record, made by walking the record's
// description (protocol/record.hpp). Every record shape goes through here.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/build.hpp"
#include "protocol/record.hpp"

namespace pelqo::module {

// The interned keys of one description, and a dict holding them in order
// with None values (one per variant, for records that have variants). A
// record's dict is a copy of that dict whose values are then replaced: the
// copy clones the key table whole, which beats inserting the keys one by one
// (no table growth, no probing for free slots) once a record has more than
// a handful of fields.
//
// `leading` names keys that come before the record's own and that the
// caller fills (a finance answer's market and code come from the request).
class dict_shape {
 public:
  dict_shape() noexcept = default;
  dict_shape(const dict_shape&) = delete;
  dict_shape& operator=(const dict_shape&) = delete;

  // Interns the names and makes the templates; false with an exception set.
  template <class Record>
  bool make_for(std::span<const char* const> leading = {}) {
    using desc = protocol::record_description<Record>;
    if constexpr (protocol::has_variants<Record>) {
      if (!make(desc::fields, leading, desc::variants)) return false;
    } else {
      static_assert(desc::fields.size() < 64);
      const protocol::field_set all[] = {(protocol::field_set{1} << desc::fields.size()) - 1};
      if (!make(desc::fields, leading, all)) return false;
    }
    if constexpr (requires { desc::category_names; }) {
      return make_names(desc::category_names);
    }
    return true;
  }

  std::size_t leading() const noexcept { return leading_; }
  // Key i: the leading keys first, then the record's fields in order.
  PyObject* key(std::size_t i) const noexcept { return keys_[i].get(); }
  // A new dict with the keys of `variant`, values None; nullptr with an
  // exception set.
  PyObject* new_dict(std::size_t variant = 0) const noexcept {
    return PyDict_Copy(templates_[variant].get());
  }
  // The str of category name i.
  PyObject* name(std::size_t i) const noexcept { return names_[i].get(); }

 private:
  bool make(std::span<const protocol::field_desc> fields, std::span<const char* const> leading,
            std::span<const protocol::field_set> variants);
  bool make_names(std::span<const std::string_view> names);

  std::vector<py_ref> keys_;
  std::vector<py_ref> templates_;
  std::vector<py_ref> names_;
  std::size_t leading_ = 0;
};

// The Python value of one field; a new reference or nullptr with an
// exception set. Kinds that need the shape's objects (category names) or
// carry state between records are handled by dict_builder.
template <protocol::value_kind K>
PyObject* field_value(const protocol::native_t<K>& v) noexcept {
  using protocol::value_form;
  using native = protocol::native_t<K>;
  constexpr value_form form = protocol::form_of_v<K>;
  if constexpr (form == value_form::number && std::is_floating_point_v<native>) {
    return PyFloat_FromDouble(v);
  } else if constexpr (form == value_form::number && std::is_signed_v<native>) {
    return PyLong_FromLongLong(v);
  } else if constexpr (form == value_form::number) {
    return PyLong_FromUnsignedLong(v);
  } else if constexpr (protocol::is_calendar_form(form)) {
    char text[protocol::k_calendar_text_max];
    return ascii_str(text, protocol::format_calendar(form, protocol::kind_traits<K>::civil(v), text));
  } else if constexpr (form == value_form::text) {
    // Codes are nearly always ASCII: those are copied straight into a new str.
    for (const char c : v) {
      if (static_cast<unsigned char>(c) >= 0x80) return str_from_utf8(v.data(), v.size());
    }
    return ascii_str(v.data(), v.size());
  } else {
    static_assert(K != K, "this kind is made by dict_builder");
  }
}

// Makes the dicts of one record type. One builder serves one call, so what
// it keeps between records (the last time text) never outlives the call.
template <class Record>
class dict_builder {
  using desc = protocol::record_description<Record>;

 public:
  explicit dict_builder(const dict_shape& shape) noexcept : shape_(shape) {}

  // The variant of `r` (0 for a record without variants).
  static std::size_t variant(const Record& r) noexcept {
    if constexpr (protocol::has_variants<Record>) {
      return desc::variant_of(r);
    } else {
      return 0;
    }
  }

  // Sets the record's values in `d` (a copy of the template of r's variant,
  // or an empty dict); false with an exception set.
  bool fill(PyObject* d, const Record& r) noexcept {
    const std::size_t base = shape_.leading();
    if constexpr (protocol::has_variants<Record>) {
      const protocol::field_set present = desc::variants[variant(r)];
      return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((!(present >> I & 1u) ||
                 put(d, shape_.key(base + I), value<desc::fields[I].kind>(r, desc::fields[I].offset))) &&
                ...);
      }(std::make_index_sequence<desc::fields.size()>{});
    } else {
      return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (put(d, shape_.key(base + I), value<desc::fields[I].kind>(r, desc::fields[I].offset)) &&
                ...);
      }(std::make_index_sequence<desc::fields.size()>{});
    }
  }

  // The record's dict; nullptr with an exception set.
  PyObject* make(const Record& r) noexcept {
    py_ref d{k_small ? PyDict_New() : shape_.new_dict(variant(r))};
    if (!d || !fill(d.get(), r)) return nullptr;
    return d.release();
  }

 private:
  template <protocol::value_kind K>
  PyObject* value(const Record& r, std::size_t offset) noexcept {
    const auto& v = protocol::field_at<K>(r, offset);
    if constexpr (protocol::form_of_v<K> == protocol::value_form::clock) {
      // Ticks come in time order, many to a minute: consecutive records with
      // the same time share one str.
      if (!last_time_ || v != last_minutes_) {
        last_time_ = py_ref{field_value<K>(v)};
        if (!last_time_) return nullptr;
        last_minutes_ = v;
      }
      return Py_NewRef(last_time_.get());
    } else if constexpr (protocol::form_of_v<K> == protocol::value_form::category_name) {
      return Py_NewRef(shape_.name(desc::name_index(v)));
    } else {
      return field_value<K>(v);
    }
  }

  // Up to five fields a new dict and inserts measured faster than the copy
  // of a template (transactions, company entries); beyond that the copy wins.
  static constexpr bool k_small = desc::fields.size() <= 5 && !protocol::has_variants<Record>;
  const dict_shape& shape_;
  py_ref last_time_;
  std::uint16_t last_minutes_ = 0;
};

// A parser sink that collects one dict per record; the list is made once,
// at its final length, by finish().
template <class Record>
class dict_list_sink {
 public:
  explicit dict_list_sink(const dict_shape& shape) noexcept : build_(shape) {}
  void reserve(std::size_t n) { list_.reserve(n); }
  bool operator()(const Record& r) {
    py_ref d{build_.make(r)};
    if (!d) return false;
    list_.push(std::move(d));
    return true;
  }
  // The list; nullptr with an exception set.
  PyObject* finish() noexcept { return list_.finish(); }

 private:
  dict_builder<Record> build_;
  record_list list_;
};

}  // namespace pelqo::module
