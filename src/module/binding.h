// Argument binding and argument type checks for the Profiler entry points.
//
// bind_arguments maps a call's positional and keyword arguments onto the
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

// A call's arguments as the interpreter passes them: a tuple and a dict
// (METH_VARARGS | METH_KEYWORDS), or an array of the positional values then
// the keyword values, with a tuple of the keywords' names (METH_FASTCALL |
// METH_KEYWORDS, which the limited API offers from 3.10 on).
struct CallArguments {
  PyObject* args = nullptr;    // a tuple, or null for an array
  PyObject* kwargs = nullptr;  // a dict or null
  PyObject* const* array = nullptr;
  Py_ssize_t positional_count = 0;  // of `array`
  PyObject* kwnames = nullptr;      // a tuple or null: names of the rest of `array`

  static CallArguments of_tuple(PyObject* args, PyObject* kwargs) {
    return CallArguments{args, kwargs, nullptr, 0, nullptr};
  }
  static CallArguments of_array(PyObject* const* array, Py_ssize_t positional_count,
                                PyObject* kwnames) {
    return CallArguments{nullptr, nullptr, array, positional_count, kwnames};
  }
};

// Fills `slots` (one per parameter, borrowed from the scope, null when not
// given) from the call's arguments. Throws PythonError with a TypeError set
// on the first mistake; positional excess is reported before any keyword is
// looked at. Both forms of arguments give the same texts.
void bind_arguments(const CallSignature& signature, const CallArguments& arguments,
                    std::span<PyObject*> slots, CallScope& scope);

// As above, from `args` (a tuple) and `kwargs` (a dict or null).
inline void bind_arguments(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                           std::span<PyObject*> slots, CallScope& scope) {
  bind_arguments(signature, CallArguments::of_tuple(args, kwargs), slots, scope);
}

// Sets TypeError "'{qualname}' object cannot be converted to '{target}'".
void set_conversion_error(PyObject* object, std::string_view target);

// Checks that `argument` is an instance of a type carrying `type_flag`
// (Py_TPFLAGS_DICT_SUBCLASS, Py_TPFLAGS_LIST_SUBCLASS). Otherwise throws
// PythonError with TypeError "argument '{parameter}': '{qualname}' object
// cannot be converted to '{target}'", whose __cause__ is None.
void check_argument_type(PyObject* argument, unsigned long type_flag, std::string_view parameter,
                         std::string_view target);

// Throws PythonError with TypeError "argument '{parameter}': '{qualname}'
// object cannot be converted to '{target}'", whose __cause__ is None.
[[noreturn]] void raise_argument_error(PyObject* argument, std::string_view parameter,
                                       std::string_view target);

inline bool has_type_flag(PyObject* object, unsigned long type_flag) {
  return (PyType_GetFlags(Py_TYPE(object)) & type_flag) != 0;
}

}  // namespace vorel
