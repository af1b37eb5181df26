/* The floor for the bar-file readers: the cost of building the same list of
 * dicts from values that are already decoded and formatted, in C. Nothing
 * here reads a file; `load` decodes once, untimed, and `build` only creates
 * the objects. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef struct {
  char text[24];
  Py_ssize_t len;
  double v[6];
} row;

typedef struct {
  Py_ssize_t n;
  row* rows;
  PyObject* keys[7];
  PyObject* template_dict;
} decoded;

static void decoded_free(PyObject* capsule) {
  decoded* d = PyCapsule_GetPointer(capsule, "floor_files.decoded");
  if (!d) return;
  for (int k = 0; k < 7; ++k) Py_XDECREF(d->keys[k]);
  Py_XDECREF(d->template_dict);
  PyMem_RawFree(d->rows);
  PyMem_RawFree(d);
}

static uint32_t u32(const unsigned char* p) { uint32_t v; memcpy(&v, p, 4); return v; }
static uint16_t u16(const unsigned char* p) { uint16_t v; memcpy(&v, p, 2); return v; }
static double f32(const unsigned char* p) { float v; memcpy(&v, p, 4); return v; }

/* The readers' rule: a coefficient whose reciprocal is a whole number k
 * divides by k (the correctly rounded decimal value), any other multiplies. */
static double scale(double v, double c) {
  const double k = 1.0 / c;
  if (isfinite(k) && fabs(k) >= 1.0 && fabs(k) <= 9007199254740992.0 && trunc(k) == k &&
      1.0 / k == c)
    return v / k;
  return v * c;
}

/* load(data: bytes, minute: bool, price_coeff, vol_coeff) -> capsule */
static PyObject* load(PyObject* self, PyObject* args) {
  Py_buffer buf;
  int minute;
  double pc, vc;
  if (!PyArg_ParseTuple(args, "y*pdd", &buf, &minute, &pc, &vc)) return NULL;
  decoded* d = PyMem_RawCalloc(1, sizeof *d);
  Py_ssize_t n = buf.len / 32;
  d->n = n;
  d->rows = PyMem_RawMalloc(sizeof(row) * (size_t)(n ? n : 1));
  const char* names[2][7] = {{"date", "open", "high", "low", "close", "amount", "volume"},
                             {"datetime", "open", "high", "low", "close", "amount", "volume"}};
  d->template_dict = PyDict_New();
  for (int k = 0; k < 7; ++k) {
    d->keys[k] = PyUnicode_InternFromString(names[minute][k]);
    PyDict_SetItem(d->template_dict, d->keys[k], Py_None);
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    const unsigned char* p = (const unsigned char*)buf.buf + 32 * i;
    row* r = &d->rows[i];
    if (minute) {
      unsigned dt = u16(p), t = u16(p + 2);
      r->len = snprintf(r->text, sizeof r->text, "%u-%02u-%02u %02u:%02u", (dt >> 11) + 2004,
                        (dt >> 7) & 15, dt & 31, t / 60, t % 60);
      for (int k = 0; k < 5; ++k) r->v[k] = f32(p + 4 + 4 * k);
      r->v[5] = (double)u32(p + 24);
    } else {
      uint32_t dt = u32(p);
      r->len = snprintf(r->text, sizeof r->text, "%u-%02u-%02u", dt / 10000, dt % 10000 / 100,
                        dt % 100);
      for (int k = 0; k < 4; ++k) r->v[k] = scale((double)u32(p + 4 + 4 * k), pc);
      r->v[4] = f32(p + 20);
      r->v[5] = scale((double)u32(p + 24), vc);
    }
  }
  PyBuffer_Release(&buf);
  return PyCapsule_New(d, "floor_files.decoded", decoded_free);
}

static int put(PyObject* dict, PyObject* key, PyObject* value) {
  if (!value) return -1;
  int rc = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  return rc;
}

/* build(capsule, strategy) -> list of dicts. Strategies for each dict:
 * 0 PyDict_New and seven inserts, 1 a copy of a template dict whose values
 * are then replaced, 2 _PyDict_NewPresized(7) and seven inserts. */
static PyObject* build(PyObject* self, PyObject* args) {
  PyObject* capsule;
  int strategy;
  if (!PyArg_ParseTuple(args, "Oi", &capsule, &strategy)) return NULL;
  decoded* d = PyCapsule_GetPointer(capsule, "floor_files.decoded");
  if (!d) return NULL;
  PyObject* list = PyList_New(d->n);
  if (!list) return NULL;
  for (Py_ssize_t i = 0; i < d->n; ++i) {
    const row* r = &d->rows[i];
    PyObject* dict = strategy == 1   ? PyDict_Copy(d->template_dict)
                     : strategy == 2 ? _PyDict_NewPresized(7)
                                     : PyDict_New();
    if (!dict) goto fail;
    PyList_SET_ITEM(list, i, dict);
    PyObject* text = PyUnicode_New(r->len, 127);
    if (text) memcpy(PyUnicode_1BYTE_DATA(text), r->text, (size_t)r->len);
    if (put(dict, d->keys[0], text) < 0) goto fail;
    for (int k = 0; k < 6; ++k) {
      if (put(dict, d->keys[k + 1], PyFloat_FromDouble(r->v[k])) < 0) goto fail;
    }
  }
  return list;
fail:
  Py_DECREF(list);
  return NULL;
}

static PyMethodDef methods[] = {
    {"load", load, METH_VARARGS, NULL},
    {"build", build, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "floor_files", NULL, -1, methods};

PyMODINIT_FUNC PyInit_floor_files(void) { return PyModule_Create(&module); }
