// Argument binding and every binding message. The wording follows the
// interpreter's own messages for Python functions.
#include "module/binder.hpp"

#include <string>

namespace pelqo::module {

namespace {

const char* was_were(Py_ssize_t n) { return n == 1 ? "was" : "were"; }

void raise_too_many(const parameters& params, Py_ssize_t given) {
  if (params.required() < params.size()) {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 params.full_name(), params.required(), params.size(), given, was_were(given));
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                 params.full_name(), params.size(), given, was_were(given));
  }
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
void raise_missing(const parameters& params, PyObject* const* slots) {
  std::size_t missing[k_max_params];
  std::size_t count = 0;
  for (std::size_t i = 0; i < params.required(); ++i) {
    if (!slots[i]) missing[count++] = i;
  }
  std::string names;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) {
      if (count > 2) names += ',';
      names += (k == count - 1) ? " and " : " ";
    }
    names += '\'';
    names += params.name(missing[k]);
    names += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", params.full_name(), count,
               count == 1 ? "argument" : "arguments", names.c_str());
}

// Keyword names are interned by the interpreter in almost every call, so a
// pointer comparison finds them; equality is the fallback.
std::ptrdiff_t find_param(const parameters& params, PyObject* key) {
  const auto n = static_cast<std::ptrdiff_t>(params.size());
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (params.interned(static_cast<std::size_t>(i)) == key) return i;
  }
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (PyUnicode_Check(key) && PyUnicode_Compare(key, params.interned(static_cast<std::size_t>(i))) == 0) return i;
  }
  return -1;
}

}  // namespace

bool parameters::make(std::string full_name, std::span<const char* const> names,
                      std::size_t required) {
  full_name_ = std::move(full_name);
  n_ = names.size();
  required_ = required;
  for (std::size_t i = 0; i < n_; ++i) {
    names_[i] = names[i];
    interned_[i] = py_ref{PyUnicode_InternFromString(names[i])};
    if (!interned_[i]) return false;
  }
  return true;
}

namespace {

bool bind_positional(const parameters& params, PyObject* const* args, Py_ssize_t nargs,
                     PyObject** slots) noexcept {
  if (nargs > static_cast<Py_ssize_t>(params.size())) {
    raise_too_many(params, nargs);
    return false;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    slots[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
  }
  return true;
}

bool bind_keyword(const parameters& params, PyObject* key, PyObject* value, PyObject** slots) noexcept {
  const std::ptrdiff_t i = find_param(params, key);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", params.full_name(),
                 key);
    return false;
  }
  if (slots[i]) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'", params.full_name(),
                 key);
    return false;
  }
  slots[i] = value;
  return true;
}

bool check_required(const parameters& params, PyObject* const* slots) noexcept {
  for (std::size_t i = 0; i < params.required(); ++i) {
    if (!slots[i]) {
      raise_missing(params, slots);
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind(const parameters& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots) noexcept {
  nargs = PyVectorcall_NARGS(nargs);
  if (!bind_positional(params, args, nargs, slots)) return false;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (!bind_keyword(params, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
  }
  return check_required(params, slots);
}

bool bind_tuple(const parameters& params, PyObject* args, PyObject* kwargs, PyObject** slots) noexcept {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (!bind_positional(params, &PyTuple_GET_ITEM(args, 0), nargs, slots)) return false;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(params, key, value, slots)) return false;
    }
  }
  return check_required(params, slots);
}

}  // namespace pelqo::module
