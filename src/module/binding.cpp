#include "module/binding.h"

#include <string>

namespace vorel {
namespace {

constexpr std::string_view kUnreadableTypeName = "<failed to extract type name>";

std::string display_name(const CallSignature& signature) {
  std::string display(signature.class_name);
  display += '.';
  display += signature.function_name;
  display += "()";
  return display;
}

// Raises TypeError(message) from UTF-8 text that may hold any byte, NUL
// included (a type's qualname is arbitrary text).
[[noreturn]] void throw_type_error(const std::string& message) {
  PyRef text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) throw_python_error();
  PyErr_SetObject(PyExc_TypeError, text.get());
  throw_python_error();
}

std::string_view bytes_view(PyObject* bytes) {
  return std::string_view(PyBytes_AsString(bytes), static_cast<std::size_t>(PyBytes_Size(bytes)));
}

}  // namespace

void bind_arguments(const CallSignature& signature, const CallArguments& arguments,
                    std::span<PyObject*> slots, CallScope& scope) {
  const std::size_t parameter_count = signature.parameter_names.size();
  for (PyObject*& slot : slots) slot = nullptr;

  Py_ssize_t given = arguments.positional_count;
  if (arguments.args != nullptr) {
    given = PyTuple_Size(arguments.args);
    if (given < 0) throw_python_error();
  }
  const auto positional_count = static_cast<std::size_t>(given);
  for (std::size_t i = 0; i < positional_count && i < parameter_count; ++i) {
    PyObject* item = arguments.array != nullptr
                         ? arguments.array[i]
                         : PyTuple_GetItem(arguments.args, static_cast<Py_ssize_t>(i));
    if (item == nullptr) throw_python_error();
    slots[i] = scope.hold_borrowed(item);
  }
  // Checked before any keyword is looked at; "arguments" stays plural for
  // every parameter count, as the interpreter words it.
  if (positional_count > parameter_count) {
    throw_type_error(display_name(signature) + " takes " + std::to_string(parameter_count) +
                     " positional arguments but " + std::to_string(positional_count) +
                     (positional_count == 1 ? " was" : " were") + " given");
  }

  const auto bind_keyword = [&](PyObject* keyword, PyObject* value) {
    std::size_t match = parameter_count;
    PyRef encoded(PyUnicode_AsUTF8String(keyword));
    if (encoded) {
      const std::string_view name = bytes_view(encoded.get());
      for (std::size_t i = 0; i < parameter_count; ++i) {
        if (signature.parameter_names[i] == name) {
          match = i;
          break;
        }
      }
    } else {
      // A lone surrogate cannot name any parameter: an unknown keyword.
      PyErr_Clear();
    }
    if (match == parameter_count) {
      PyRef shown(PyObject_Str(keyword));
      if (!shown) throw_python_error();
      const std::string prefix = display_name(signature);
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", prefix.c_str(),
                   shown.get());
      throw_python_error();
    }
    if (slots[match] != nullptr) {
      throw_type_error(display_name(signature) + " got multiple values for argument '" +
                       std::string(signature.parameter_names[match]) + "'");
    }
    slots[match] = scope.hold_borrowed(value);
  };
  if (arguments.kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* keyword = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(arguments.kwargs, &position, &keyword, &value)) {
      bind_keyword(keyword, value);
    }
  }
  if (arguments.kwnames != nullptr) {
    const Py_ssize_t keyword_count = PyTuple_Size(arguments.kwnames);
    if (keyword_count < 0) throw_python_error();
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
      PyObject* keyword = PyTuple_GetItem(arguments.kwnames, k);
      if (keyword == nullptr) throw_python_error();
      bind_keyword(keyword, arguments.array[given + k]);
    }
  }

  std::string missing_names;
  std::size_t missing_count = 0;
  for (std::size_t i = positional_count; i < signature.required_count; ++i) {
    if (slots[i] != nullptr) continue;
    if (missing_count++ > 0) missing_names += ", ";
    missing_names += '\'';
    missing_names += signature.parameter_names[i];
    missing_names += '\'';
  }
  if (missing_count > 0) {
    throw_type_error(display_name(signature) + " missing " + std::to_string(missing_count) +
                     " required positional " + (missing_count == 1 ? "argument" : "arguments") +
                     ": " + missing_names);
  }
}

namespace {

// The `__qualname__` of `object`'s type as UTF-8, or
// "<failed to extract type name>" when it cannot be read as text (that
// error is cleared). May run Python code: a metaclass can override the
// attribute.
std::string type_qualname(PyObject* object) {
  PyRef qualname(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (!qualname || !PyUnicode_Check(qualname.get())) {
    PyErr_Clear();
    return std::string(kUnreadableTypeName);
  }
  PyRef encoded(PyUnicode_AsUTF8String(qualname.get()));
  if (!encoded) {
    PyErr_Clear();
    return std::string(kUnreadableTypeName);
  }
  return std::string(bytes_view(encoded.get()));
}

}  // namespace

// The target is named as the binding layer names it ('PyDict', 'PyList',
// 'PyString'), not as Python does ('dict', 'list', 'str'). Callers match
// these texts, so they are kept exactly, odd as they read.
void set_conversion_error(PyObject* object, std::string_view target) {
  const std::string type_name = type_qualname(object);
  std::string message;
  message.reserve(type_name.size() + target.size() + 40);
  message.append("'").append(type_name).append("' object cannot be converted to '");
  message.append(target).append("'");
  PyRef text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return;
  PyErr_SetObject(PyExc_TypeError, text.get());
}

void check_argument_type(PyObject* argument, unsigned long type_flag, std::string_view parameter,
                         std::string_view target) {
  if (has_type_flag(argument, type_flag)) return;
  raise_argument_error(argument, parameter, target);
}

void raise_argument_error(PyObject* argument, std::string_view parameter, std::string_view target) {
  // The conversion error is re-raised under the argument's name. It is not
  // chained: the new error's cause is the conversion error's own, which is
  // none, so __cause__ reads None and no context is shown.
  set_conversion_error(argument, target);
  if (PyErr_Occurred() == nullptr) throw_python_error();
  FetchedError conversion_error = FetchedError::fetch();
  if (!conversion_error.value) throw_python_error();
  PyRef conversion_text(PyObject_Str(conversion_error.value.get()));
  if (!conversion_text) throw_python_error();

  PyRef text(PyUnicode_FromFormat("argument '%s': %U", std::string(parameter).c_str(),
                                  conversion_text.get()));
  if (!text) throw_python_error();
  PyRef error(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr));
  if (!error) throw_python_error();
  PyException_SetCause(error.get(), PyException_GetCause(conversion_error.value.get()));
  PyErr_SetObject(PyExc_TypeError, error.get());
  throw_python_error();
}

}  // namespace vorel
