/* The cost floor of building result records: N dicts of K interned keys from
 * values that are already decoded (native doubles, integers or fixed-width
 * ASCII text), then one list of final length. Nothing here decodes anything,
 * so a decoder that builds the same records cannot be faster than this.
 *
 * build_records(keys, columns, strategy) -> list[dict]
 *   keys     tuple of str, in insertion order
 *   columns  tuple, one per key: a buffer of format 'd' (float values),
 *            'q' (int values), or a tuple ("ascii", width, bytes) of
 *            fixed-width text fields
 *   strategy "copy": copy a template dict, then replace its values;
 *            "new": a new dict, then insert every value
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

enum { MAX_KEYS = 16 };
enum kind { K_DOUBLE, K_INT64, K_ASCII };

typedef struct {
    enum kind kind;
    Py_buffer view;
    const char *text;
    Py_ssize_t width;
} column;

static PyObject *value_at(const column *c, Py_ssize_t i) {
    switch (c->kind) {
    case K_DOUBLE: return PyFloat_FromDouble(((const double *)c->view.buf)[i]);
    case K_INT64: return PyLong_FromLongLong(((const long long *)c->view.buf)[i]);
    default: {
        PyObject *s = PyUnicode_New(c->width, 127);
        if (s) memcpy(PyUnicode_1BYTE_DATA(s), c->text + i * c->width, (size_t)c->width);
        return s;
    }
    }
}

static PyObject *build_records(PyObject *self, PyObject *args) {
    PyObject *keys_in, *columns_in;
    const char *strategy;
    if (!PyArg_ParseTuple(args, "O!O!s", &PyTuple_Type, &keys_in, &PyTuple_Type, &columns_in,
                          &strategy))
        return NULL;
    Py_ssize_t k = PyTuple_GET_SIZE(keys_in);
    if (k == 0 || k > MAX_KEYS || PyTuple_GET_SIZE(columns_in) != k) {
        PyErr_SetString(PyExc_ValueError, "need 1..16 keys and one column per key");
        return NULL;
    }
    int copy = strcmp(strategy, "copy") == 0;
    PyObject *keys[MAX_KEYS] = {0};
    column cols[MAX_KEYS];
    memset(cols, 0, sizeof cols);
    PyObject *tmpl = NULL, *list = NULL;
    Py_ssize_t n = -1, ncols = 0;

    for (Py_ssize_t j = 0; j < k; ++j) {
        PyObject *key = PyTuple_GET_ITEM(keys_in, j);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keys must be str");
            goto done;
        }
        Py_INCREF(key);
        PyUnicode_InternInPlace(&key);
        keys[j] = key;
    }
    for (Py_ssize_t j = 0; j < k; ++j, ++ncols) {
        PyObject *src = PyTuple_GET_ITEM(columns_in, j);
        column *c = &cols[j];
        Py_ssize_t len;
        if (PyTuple_Check(src)) {
            PyObject *data;
            const char *tag;
            if (!PyArg_ParseTuple(src, "snO!", &tag, &c->width, &PyBytes_Type, &data)) goto done;
            if (c->width <= 0) {
                PyErr_SetString(PyExc_ValueError, "width must be positive");
                goto done;
            }
            c->kind = K_ASCII;
            c->text = PyBytes_AS_STRING(data);
            len = PyBytes_GET_SIZE(data) / c->width;
        } else {
            if (PyObject_GetBuffer(src, &c->view, PyBUF_FORMAT) < 0) goto done;
            const char *f = c->view.format ? c->view.format : "B";
            if (strcmp(f, "d") == 0) c->kind = K_DOUBLE;
            else if (strcmp(f, "q") == 0 || strcmp(f, "l") == 0) c->kind = K_INT64;
            else {
                PyBuffer_Release(&c->view);
                PyErr_SetString(PyExc_TypeError, "columns are 'd' or 'q' buffers");
                goto done;
            }
            len = c->view.len / c->view.itemsize;
        }
        if (n < 0 || len < n) n = len;
    }

    if (copy) {
        tmpl = PyDict_New();
        if (!tmpl) goto done;
        for (Py_ssize_t j = 0; j < k; ++j)
            if (PyDict_SetItem(tmpl, keys[j], Py_None) < 0) goto done;
    }
    list = PyList_New(n);
    if (!list) goto done;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *d = copy ? PyDict_Copy(tmpl) : PyDict_New();
        if (!d) goto fail;
        PyList_SET_ITEM(list, i, d);
        for (Py_ssize_t j = 0; j < k; ++j) {
            PyObject *v = value_at(&cols[j], i);
            if (!v) goto fail;
            int rc = PyDict_SetItem(d, keys[j], v);
            Py_DECREF(v);
            if (rc < 0) goto fail;
        }
    }
    goto done;
fail:
    Py_CLEAR(list);
done:
    for (Py_ssize_t j = 0; j < ncols; ++j)
        if (cols[j].kind != K_ASCII) PyBuffer_Release(&cols[j].view);
    for (Py_ssize_t j = 0; j < k; ++j) Py_XDECREF(keys[j]);
    Py_XDECREF(tmpl);
    return list;
}

static PyMethodDef methods[] = {
    {"build_records", build_records, METH_VARARGS, "build_records(keys, columns, strategy)"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "floor_bars", NULL, -1, methods};

PyMODINIT_FUNC PyInit_floor_bars(void) { return PyModule_Create(&module); }
