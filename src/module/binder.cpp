// Argument binding and every binding message. The wording follows the
// interpreter's own messages for Python functions.
#include "module/binder.hpp"

#include <string>

namespace pelqo::py {

namespace {

const char* was_were(Py_ssize_t n) { return n == 1 ? "was" : "were"; }

void raise_too_many(const arg_spec& spec, Py_ssize_t given) {
  if (spec.required < spec.n) {
    PyErr_Format(PyExc_TypeError, "%s takes from %d to %d positional arguments but %zd %s given",
                 spec.full_name, spec.required, spec.n, given, was_were(given));
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes %d positional arguments but %zd %s given",
                 spec.full_name, spec.n, given, was_were(given));
  }
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
void raise_missing(const arg_spec& spec, PyObject* const* slots) {
  int missing[k_max_params];
  int count = 0;
  for (int i = 0; i < spec.required; ++i) {
    if (!slots[i]) missing[count++] = i;
  }
  std::string names;
  for (int k = 0; k < count; ++k) {
    if (k > 0) {
      if (count > 2) names += ',';
      names += (k == count - 1) ? " and " : " ";
    }
    names += '\'';
    names += spec.names[missing[k]];
    names += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s missing %d required positional %s: %s", spec.full_name, count,
               count == 1 ? "argument" : "arguments", names.c_str());
}

// Keyword names are interned by the interpreter in almost every call, so a
// pointer comparison finds them; equality is the fallback.
int find_param(const arg_spec& spec, PyObject* key) {
  for (int i = 0; i < spec.n; ++i) {
    if (spec.interned[i] == key) return i;
  }
  for (int i = 0; i < spec.n; ++i) {
    if (PyUnicode_Check(key) && PyUnicode_Compare(key, spec.interned[i]) == 0) return i;
  }
  return -1;
}

}  // namespace

bool intern_names(arg_spec& spec) noexcept {
  for (int i = 0; i < spec.n; ++i) {
    if (spec.interned[i]) continue;
    spec.interned[i] = PyUnicode_InternFromString(spec.names[i]);
    if (!spec.interned[i]) return false;
  }
  return true;
}

namespace {

bool bind_positional(arg_spec& spec, PyObject* const* args, Py_ssize_t nargs,
                     PyObject** slots) noexcept {
  if (nargs > spec.n) {
    raise_too_many(spec, nargs);
    return false;
  }
  if (!intern_names(spec)) return false;
  for (int i = 0; i < spec.n; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  return true;
}

bool bind_keyword(const arg_spec& spec, PyObject* key, PyObject* value, PyObject** slots) noexcept {
  const int i = find_param(spec, key);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", spec.full_name,
                 key);
    return false;
  }
  if (slots[i]) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'", spec.full_name,
                 key);
    return false;
  }
  slots[i] = value;
  return true;
}

bool check_required(const arg_spec& spec, PyObject* const* slots) noexcept {
  for (int i = 0; i < spec.required; ++i) {
    if (!slots[i]) {
      raise_missing(spec, slots);
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind(arg_spec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots) noexcept {
  nargs = PyVectorcall_NARGS(nargs);
  if (!bind_positional(spec, args, nargs, slots)) return false;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (!bind_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
  }
  return check_required(spec, slots);
}

bool bind_tuple(arg_spec& spec, PyObject* args, PyObject* kwargs, PyObject** slots) noexcept {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (!bind_positional(spec, &PyTuple_GET_ITEM(args, 0), nargs, slots)) return false;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(spec, key, value, slots)) return false;
    }
  }
  return check_required(spec, slots);
}

}  // namespace pelqo::py
