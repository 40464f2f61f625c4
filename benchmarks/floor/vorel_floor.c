/* The cost floor of profiling Python records: what any native profiler must
 * spend merely to read the objects it is given. Built only for the benchmarks.
 *
 * walk(list_of_dicts)    visits every entry with PyDict_Next, checks that the
 *                        key is a str, reads each value's type and each
 *                        number's payload (PyLong_AsLongLongAndOverflow,
 *                        PyFloat_AsDouble).
 * convert(list_of_dicts) the same walk plus the UTF-8 encoding of every str
 *                        value (PyUnicode_AsUTF8String, released at once).
 *                        Keys are checked, never encoded.
 * walk_one(dict), convert_one(dict)
 *                        the same for one record (METH_O), to set against a
 *                        call per record.
 * convert_one_args(py_dict)
 *                        convert_one bound as observe_dict is bound on 3.8
 *                        and 3.9 (METH_VARARGS | METH_KEYWORDS, one argument
 *                        named py_dict), so a per-record comparison prices
 *                        the work and not the calling convention.
 * convert_one_fast(py_dict)
 *                        the same, bound as observe_dict is bound from 3.10
 *                        on (METH_FASTCALL | METH_KEYWORDS, the vectorcall
 *                        form the limited API has from 3.10; on 3.8 and 3.9
 *                        it falls back to convert_one_args's form, as
 *                        observe_dict does).
 *
 * None of them builds a row, stores anything or hashes anything. Each returns
 * the number of entries visited, and folds the payloads into a static sink so
 * the compiler cannot drop the reads. Same limited API level as the module. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>
#include <string.h>

static volatile unsigned long long sink;

/* Reads one record; returns the number of entries, or -1 with an exception set. */
static Py_ssize_t walk_record(PyObject* rec, int encode, unsigned long long* acc_out) {
  if (!PyDict_Check(rec)) {
    PyErr_SetString(PyExc_TypeError, "expected a dict");
    return -1;
  }
  unsigned long long acc = 0;
  Py_ssize_t entries = 0;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(rec, &pos, &key, &value)) {
    ++entries;
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "keys must be str");
      return -1;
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
        PyObject* b = PyUnicode_AsUTF8String(value);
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
  *acc_out += acc;
  return entries;
}

static PyObject* walk_impl(PyObject* list, int encode) {
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "expected a list of dicts");
    return NULL;
  }
  unsigned long long acc = 0;
  Py_ssize_t entries = 0;
  Py_ssize_t n = PyList_Size(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* rec = PyList_GetItem(list, i); /* borrowed */
    if (rec == NULL) return NULL;
    Py_ssize_t got = walk_record(rec, encode, &acc);
    if (got < 0) return NULL;
    entries += got;
  }
  sink += acc;
  return PyLong_FromSsize_t(entries);
}

static PyObject* one_impl(PyObject* rec, int encode) {
  unsigned long long acc = 0;
  Py_ssize_t got = walk_record(rec, encode, &acc);
  if (got < 0) return NULL;
  sink += acc;
  return PyLong_FromSsize_t(got);
}

static PyObject* floor_walk(PyObject* self, PyObject* arg) {
  (void)self;
  return walk_impl(arg, 0);
}

static PyObject* floor_convert(PyObject* self, PyObject* arg) {
  (void)self;
  return walk_impl(arg, 1);
}

static PyObject* floor_walk_one(PyObject* self, PyObject* arg) {
  (void)self;
  return one_impl(arg, 0);
}

static PyObject* floor_convert_one(PyObject* self, PyObject* arg) {
  (void)self;
  return one_impl(arg, 1);
}

static PyObject* floor_convert_one_args(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static char* kwlist[] = {"py_dict", NULL};
  PyObject* rec;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:convert_one_args", kwlist, &rec)) return NULL;
  return one_impl(rec, 1);
}

/* The keyword-capable vectorcall form: one positional argument, or one
 * keyword py_dict. Errors are plain TypeErrors (their texts do not matter
 * here). */
static PyObject* floor_convert_one_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  (void)self;
  Py_ssize_t nkw = kwnames == NULL ? 0 : PyTuple_Size(kwnames);
  if (nargs == 1 && nkw == 0) return one_impl(args[0], 1);
  if (nargs == 0 && nkw == 1) {
    PyObject* name = PyTuple_GetItem(kwnames, 0);
    if (name != NULL && PyUnicode_CompareWithASCIIString(name, "py_dict") == 0) {
      return one_impl(args[0], 1);
    }
  }
  PyErr_SetString(PyExc_TypeError, "convert_one_fast() takes one argument, py_dict");
  return NULL;
}

/* METH_FASTCALL's value; the 3.8 limited API headers leave it out. */
#define FLOOR_METH_FASTCALL 0x0080

static PyMethodDef methods[] = {
    {"walk", floor_walk, METH_O, "Bare walk over a list of dicts."},
    {"convert", floor_convert, METH_O, "Bare walk plus UTF-8 encoding of str values."},
    {"walk_one", floor_walk_one, METH_O, "Bare walk over one dict."},
    {"convert_one", floor_convert_one, METH_O, "convert() for one dict."},
    {"convert_one_args", (PyCFunction)(void (*)(void))floor_convert_one_args,
     METH_VARARGS | METH_KEYWORDS, "convert_one() with a keyword-capable argument tuple."},
    {"convert_one_fast", (PyCFunction)(void (*)(void))floor_convert_one_args,
     METH_VARARGS | METH_KEYWORDS, "convert_one() with keyword-capable vectorcall arguments."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "vorel_floor",
    "Cost floor of walking Python records.",
    -1,
    methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit_vorel_floor(void) {
  /* convert_one_fast takes the vectorcall form where the running
   * interpreter's limited API has it (3.10 on), as observe_dict does. */
  int major = 0, minor = 0;
  if (sscanf(Py_GetVersion(), "%d.%d", &major, &minor) == 2 &&
      (major > 3 || (major == 3 && minor >= 10))) {
    for (PyMethodDef* m = methods; m->ml_name != NULL; ++m) {
      if (strcmp(m->ml_name, "convert_one_fast") == 0) {
        m->ml_meth = (PyCFunction)(void (*)(void))floor_convert_one_fast;
        m->ml_flags = FLOOR_METH_FASTCALL | METH_KEYWORDS;
      }
    }
  }
  return PyModule_Create(&moduledef);
}
