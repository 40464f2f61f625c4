/* The cost floor of profiling Python records: what any native profiler must
 * spend merely to read the objects it is given. Built only for the benchmarks.
 *
 * walk(list_of_dicts)    visits every entry with PyDict_Next, checks that the
 *                        key is a str, reads each value's type and each
 *                        number's payload (PyLong_AsLongLongAndOverflow,
 *                        PyFloat_AsDouble).
 * convert(list_of_dicts) the same walk plus the UTF-8 encoding of every str
 *                        value (PyUnicode_AsUTF8String, released at once).
 *
 * Neither builds a row, stores anything or hashes anything. Both return the
 * number of entries visited, and fold the payloads into a static sink so the
 * compiler cannot drop the reads. Same limited API level as the module. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static volatile unsigned long long sink;

static PyObject *walk_impl(PyObject *list, int encode) {
    if (!PyList_Check(list)) {
        PyErr_SetString(PyExc_TypeError, "expected a list of dicts");
        return NULL;
    }
    unsigned long long acc = 0;
    Py_ssize_t entries = 0;
    Py_ssize_t n = PyList_Size(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *rec = PyList_GetItem(list, i); /* borrowed */
        if (rec == NULL) return NULL;
        if (!PyDict_Check(rec)) {
            PyErr_SetString(PyExc_TypeError, "expected a dict");
            return NULL;
        }
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(rec, &pos, &key, &value)) {
            ++entries;
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keys must be str");
                return NULL;
            }
            if (value == Py_None) {
                acc += 1;
            } else if (PyLong_Check(value)) {
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
                if (v == -1 && PyErr_Occurred()) PyErr_Clear();
                acc += (unsigned long long)v + (unsigned long long)overflow;
            } else if (PyFloat_Check(value)) {
                double d = PyFloat_AsDouble(value);
                unsigned long long bits;
                memcpy(&bits, &d, sizeof bits);
                acc += bits;
            } else if (PyUnicode_Check(value)) {
                if (encode) {
                    PyObject *b = PyUnicode_AsUTF8String(value);
                    if (b == NULL) {
                        PyErr_Clear();
                    } else {
                        acc += (unsigned long long)PyBytes_Size(b);
                        Py_DECREF(b);
                    }
                } else {
                    acc += 3;
                }
            } else {
                acc += 7;
            }
        }
    }
    sink += acc;
    return PyLong_FromSsize_t(entries);
}

static PyObject *floor_walk(PyObject *self, PyObject *arg) {
    (void)self;
    return walk_impl(arg, 0);
}

static PyObject *floor_convert(PyObject *self, PyObject *arg) {
    (void)self;
    return walk_impl(arg, 1);
}

static PyMethodDef methods[] = {
    {"walk", floor_walk, METH_O, "Bare walk over a list of dicts."},
    {"convert", floor_convert, METH_O, "Bare walk plus UTF-8 encoding of str values."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT, "vorel_floor", "Cost floor of walking Python records.", -1, methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_vorel_floor(void) { return PyModule_Create(&moduledef); }
