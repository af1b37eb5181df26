// Argument conversion: integers through the interpreter's integer-to-long
// conversion, floats, borrowed UTF-8 text, and sequences of 2-tuples.
#include "module/convert.hpp"

#include <algorithm>

#include "module/shared.hpp"

namespace pelqo::module {

namespace {

const char* const k_out_of_range = "out of range integral type conversion attempted";

template <class T>
bool to_unsigned(PyObject* o, T& out, long long max) noexcept {
  const long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 0 || v > max) {
    PyErr_SetString(PyExc_OverflowError, k_out_of_range);
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

// Checks the outer object and calls item(tuple_first, tuple_second) for each
// 2-tuple, in iteration order.
template <class Item>
bool for_each_pair(PyObject* o, std::size_t& hint, Item&& item) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(o)) {
    PyObject* seq = shared_objects().abc_sequence;
    const int is_seq = PyObject_IsInstance(o, seq);
    if (is_seq < 0) return false;
    if (!is_seq) {
      py_ref target{PyType_GetQualName(reinterpret_cast<PyTypeObject*>(seq))};
      const char* target_name = target ? PyUnicode_AsUTF8(target.get()) : nullptr;
      if (!target_name) return false;
      raise_cast_failure(o, target_name);
      return false;
    }
  }
  // The reported length is only a capacity hint, and a sequence may lie
  // about it: a failing query is ignored and a huge answer capped (the list
  // grows past the cap as entries arrive).
  constexpr Py_ssize_t k_max_hint = 1 << 16;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) PyErr_Clear();
  hint = n > 0 ? static_cast<std::size_t>(std::min(n, k_max_hint)) : 0;
  py_ref it{PyObject_GetIter(o)};
  if (!it) return false;
  while (py_ref entry{PyIter_Next(it.get())}) {
    if (!PyTuple_Check(entry.get())) {
      raise_cast_failure(entry.get(), "tuple");
      return false;
    }
    const Py_ssize_t len = PyTuple_GET_SIZE(entry.get());
    if (len != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", len);
      return false;
    }
    if (!item(PyTuple_GET_ITEM(entry.get(), 0), PyTuple_GET_ITEM(entry.get(), 1))) return false;
  }
  return !PyErr_Occurred();
}

// The 2-tuples converted half by half; borrowed text is copied into the
// list, which outlives the call's borrow. Reserves once the length is known.
template <class First, class Second, class FirstIn, class SecondIn>
bool to_pairs(PyObject* o, std::vector<std::pair<First, Second>>& out,
              bool (*first)(PyObject*, FirstIn&) noexcept,
              bool (*second)(PyObject*, SecondIn&) noexcept) {
  std::size_t hint = 0;
  bool reserved = false;
  return for_each_pair(o, hint, [&](PyObject* a, PyObject* b) {
    if (!reserved) {
      out.reserve(hint);
      reserved = true;
    }
    FirstIn x;
    SecondIn y;
    if (!first(a, x) || !second(b, y)) return false;
    out.emplace_back(First(x), Second(y));
    return true;
  });
}

}  // namespace

bool to_u8(PyObject* o, std::uint8_t& out) noexcept { return to_unsigned(o, out, 0xFF); }
bool to_u16(PyObject* o, std::uint16_t& out) noexcept { return to_unsigned(o, out, 0xFFFF); }
bool to_u32(PyObject* o, std::uint32_t& out) noexcept { return to_unsigned(o, out, 0xFFFFFFFFLL); }

bool to_double(PyObject* o, double& out) noexcept {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_str(PyObject* o, std::string_view& out) noexcept {
  if (!PyUnicode_Check(o)) {
    raise_cast_failure(o, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (!utf8) return false;
  out = std::string_view(utf8, static_cast<std::size_t>(size));
  return true;
}

bool to_market_code_pairs(PyObject* o, market_code_list& out) {
  return to_pairs(o, out, to_u8, to_str);
}

bool to_ip_port_pairs(PyObject* o, ip_port_list& out) { return to_pairs(o, out, to_str, to_u16); }

namespace {

void raise_not_a(PyObject* o, const char* name, const char* what) noexcept {
  py_ref type{PyType_GetQualName(Py_TYPE(o))};
  if (!type) return;
  PyErr_Format(PyExc_TypeError, "%s must be %s, not %U", name, what, type.get());
}

}  // namespace

bool to_int_in(PyObject* o, const char* name, long long low, long long high,
               long long& out) noexcept {
  if (PyBool_Check(o)) {
    raise_not_a(o, name, "an int");
    return false;
  }
  py_ref index{PyNumber_Index(o)};
  if (!index) {
    // Only the refusal of the type is ours; what an __index__ raises stays.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyIndex_Check(o)) {
      PyErr_Clear();
      raise_not_a(o, name, "an int");
    }
    return false;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow > 0 && high == k_no_limit) {  // above every limit there is: as big as it gets
    out = k_no_limit;
    return true;
  }
  if (overflow != 0 || v < low || v > high) {
    if (high == k_no_limit) {
      PyErr_Format(PyExc_ValueError, "%s must be at least %lld, not %S", name, low, index.get());
    } else {
      PyErr_Format(PyExc_ValueError, "%s must be in %lld..%lld, not %S", name, low, high,
                   index.get());
    }
    return false;
  }
  out = v;
  return true;
}

bool to_real(PyObject* o, const char* name, double& out) noexcept {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyIndex_Check(o) &&
        !(Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float)) {
      PyErr_Clear();
      raise_not_a(o, name, "a real number");
    }
    return false;
  }
  out = v;
  return true;
}

bool to_choice(PyObject* o, const char* name, std::span<const char* const> choices,
               std::size_t& out) noexcept {
  if (PyUnicode_Check(o)) {
    for (std::size_t i = 0; i < choices.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(o, choices[i]) == 0) {
        out = i;
        return true;
      }
    }
  }
  std::string listed;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) listed += i + 1 == choices.size() ? " or " : ", ";
    listed += '\'';
    listed += choices[i];
    listed += '\'';
  }
  PyErr_Format(PyExc_ValueError, "%s must be %s, not %R", name, listed.c_str(), o);
  return false;
}

void raise_cast_failure(PyObject* o, const char* target) noexcept {
  py_ref name{PyType_GetQualName(Py_TYPE(o))};
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", name.get(), target);
}

void wrap_type_error(const char* param) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  py_ref t{type}, v{value}, trace{tb};
  if (type != PyExc_TypeError) {  // exactly TypeError, not a subclass
    PyErr_Restore(t.release(), v.release(), trace.release());
    return;
  }
  py_ref text{PyObject_Str(v.get())};
  if (!text) return;
  py_ref wrapped{PyUnicode_FromFormat("argument '%s': %U", param, text.get())};
  if (!wrapped) return;
  py_ref exc{PyObject_CallOneArg(PyExc_TypeError, wrapped.get())};
  if (!exc) return;
  if (PyObject* cause = PyException_GetCause(v.get())) {
    PyException_SetCause(exc.get(), cause);  // steals the new reference
  }
  PyErr_SetObject(PyExc_TypeError, exc.get());
}

}  // namespace pelqo::module
