#include <Python.h>
static PyModuleDef vorel_module = {PyModuleDef_HEAD_INIT, "vorel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
extern "C" PyMODINIT_FUNC PyInit_vorel(void) { return PyModule_Create(&vorel_module); }
