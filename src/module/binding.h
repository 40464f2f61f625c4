// Argument binding and argument type checks for the Profiler entry points.
//
// bind_arguments maps a call's positional tuple and keyword dict onto the
// parameters of a CallSignature with the interpreter's usual rules and texts
// ("Profiler.observe_dict() takes 1 positional arguments but 2 were given").
// The type checks read only the argument type's flags: no conversion, no
// call into Python. Every failure is a TypeError left set for the caller,
// which ends the call through throw_python_error().
//
// Thread safety: interpreter lock held, like all of src/module/.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "module/call_protocol.h"

namespace vorel {

// What binding needs to know about one callable. Every parameter is
// positional-or-keyword; there is no *args and no **kwargs.
struct CallSignature {
  std::string_view class_name;
  std::string_view function_name;
  std::span<const std::string_view> parameter_names;
  std::size_t required_count;  // leading parameters that must be given
};

// Fills `slots` (one per parameter, borrowed from the scope, null when not
// given) from `args` (a tuple) and `kwargs` (a dict or null). Throws
// PythonError with a TypeError set on the first mistake; positional excess is
// reported before any keyword is looked at.
void bind_arguments(const CallSignature& signature, PyObject* args,
                    PyObject* kwargs, std::span<PyObject*> slots,
                    CallScope& scope);

// Sets TypeError "'{qualname}' object cannot be converted to '{target}'".
void set_conversion_error(PyObject* object, std::string_view target);

// Checks that `argument` is an instance of a type carrying `type_flag`
// (Py_TPFLAGS_DICT_SUBCLASS, Py_TPFLAGS_LIST_SUBCLASS). Otherwise throws
// PythonError with TypeError "argument '{parameter}': '{qualname}' object
// cannot be converted to '{target}'", whose __cause__ is None.
void check_argument_type(PyObject* argument, unsigned long type_flag,
                         std::string_view parameter, std::string_view target);

inline bool has_type_flag(PyObject* object, unsigned long type_flag) {
  return (PyType_GetFlags(Py_TYPE(object)) & type_flag) != 0;
}

}  // namespace vorel
