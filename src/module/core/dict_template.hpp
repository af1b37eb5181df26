// A dict holding one record shape's keys, in order, with None values. Each
// record's dict is a copy whose values are then replaced: the copy clones
// the key table whole, which beats inserting the keys one by one (no table
// growth, no probing for free slots) once a shape has more than a few keys.
#pragma once

#include <initializer_list>

#include "module/build.hpp"

namespace pelqo::py {

class dict_template {
 public:
  // Made on first call from keys[i] for each i in `picks`; false with an
  // exception set.
  bool ready(const record_keys& keys, std::initializer_list<std::size_t> picks) noexcept {
    if (dict_) return true;
    py_ref d{_PyDict_NewPresized(static_cast<Py_ssize_t>(picks.size()))};
    if (!d) return false;
    for (std::size_t i : picks) {
      if (PyDict_SetItem(d.get(), keys[i], Py_None) < 0) return false;
    }
    dict_ = d.release();
    return true;
  }
  // A new dict with the shape's keys, values None; nullptr with an exception set.
  PyObject* copy() const noexcept { return PyDict_Copy(dict_); }

 private:
  PyObject* dict_ = nullptr;  // kept for the life of the process
};

}  // namespace pelqo::py
