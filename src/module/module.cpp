// The vorel module and its one class, Profiler.
//
// Laid out like CPython's Modules/xxlimited.c: object struct, methods, slot
// array, PyType_Spec, module init. Everything runs inside the call protocol
// (call_protocol.h); PyInit_vorel is the only exported symbol.
//
// Process-wide state, each slot filled once with the interpreter lock held
// and never released: the module object, the Profiler class and the
// FaultException class. The module may be initialised once per process.

#include <Python.h>

#include <cstddef>
#include <new>
#include <string>

#include "module/binding.h"
#include "module/call_protocol.h"
#include "module/conversion.h"
#include "module/py_ref.h"
#include "profile/profile_store.h"
#include "report/flush.h"

namespace vorel {
namespace {

// --- Object -----------------------------------------------------------------

// A Profiler holds its ProfileStore and its RecordIndex in place: no second
// allocation. The index keeps references to str key objects only, which
// cannot take part in a reference cycle, so the type needs no
// garbage-collector support. Both are built by __new__ and destroyed by
// dealloc.
struct ProfilerObject {
  PyObject_HEAD
  alignas(ProfileStore) unsigned char store_bytes[sizeof(ProfileStore)];
  alignas(RecordIndex) unsigned char index_bytes[sizeof(RecordIndex)];
};
static_assert(alignof(RecordIndex) <= 2 * sizeof(void*),
              "the interpreter's object allocator aligns to two pointers");
static_assert(alignof(ProfileStore) <= 2 * sizeof(void*),
              "the interpreter's object allocator aligns to two pointers");

ProfileStore& store_of(PyObject* self) {
  return *std::launder(reinterpret_cast<ProfileStore*>(
      reinterpret_cast<ProfilerObject*>(self)->store_bytes));
}

RecordIndex& index_of(PyObject* self) {
  return *std::launder(reinterpret_cast<RecordIndex*>(
      reinterpret_cast<ProfilerObject*>(self)->index_bytes));
}

PyObject* g_profiler_type = nullptr;
PyObject* g_module_object = nullptr;

// A receiver of another type is only reachable by bypassing the
// interpreter's descriptor check; refuse it instead of reading its memory.
ProfileStore& receiver_store(PyObject* self) {
  if (g_profiler_type == nullptr ||
      !PyObject_TypeCheck(self,
                          reinterpret_cast<PyTypeObject*>(g_profiler_type))) {
    set_conversion_error(self, "Profiler");
    throw_python_error();
  }
  return store_of(self);
}

constexpr CallSignature kNewSignature{
    .class_name = "Profiler",
    .function_name = "__new__",
    .parameter_names = {},
    .required_count = 0,
};

// --- Methods ----------------------------------------------------------------

PyObject* profiler_observe_dict(PyObject* self, PyObject* args,
                                PyObject* kwargs) {
  return run_call("Profiler.observe_dict", [&](CallScope& scope) {
    ProfileStore& store = receiver_store(self);
    observe_dict(store, index_of(self), args, kwargs, scope);
    return PyRef::borrow(Py_None);
  });
}

PyObject* profiler_observe_dicts(PyObject* self, PyObject* args,
                                 PyObject* kwargs) {
  return run_call("Profiler.observe_dicts", [&](CallScope& scope) {
    ProfileStore& store = receiver_store(self);
    observe_dicts(store, index_of(self), args, kwargs, scope);
    return PyRef::borrow(Py_None);
  });
}

PyObject* profiler_flush(PyObject* self, PyObject* /*unused*/) {
  return run_call("Profiler.flush", [&](CallScope&) {
    ProfileStore& store = receiver_store(self);
    // The index lets go of the map it cached records from, so the map taken
    // below is freed when the report is made.
    index_of(self).columns.unbind();
    const std::string text = flush(store);
    PyRef result(PyUnicode_FromStringAndSize(
        text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!result) {
      // The profile is already taken; its report is lost either way.
      PyErr_PrintEx(0);
      raise_fault("Python API call failed");
    }
    return result;
  });
}

PyObject* profiler_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return run_call("Profiler.__new__", [&](CallScope& scope) {
    bind_arguments(kNewSignature, args, kwargs, {}, scope);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
    if (alloc == nullptr) {
      if (PyErr_Occurred() != nullptr) throw_python_error();
      alloc = PyType_GenericAlloc;
    }
    PyRef self(alloc(cls, 0));
    if (!self) throw_python_error();
    // Nothing between the allocation and here can fail, so dealloc always
    // finds a built store.
    new (reinterpret_cast<ProfilerObject*>(self.get())->store_bytes)
        ProfileStore();
    new (reinterpret_cast<ProfilerObject*>(self.get())->index_bytes) RecordIndex();
    return self;
  });
}

void profiler_dealloc(PyObject* self) {
  run_dealloc("Profiler.dealloc", [&](CallScope&) {
    PyTypeObject* type = Py_TYPE(self);
    index_of(self).~RecordIndex();
    store_of(self).~ProfileStore();
    auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_memory(self);
    // Instances of a type made with PyType_FromSpec hold a reference to it.
    Py_DECREF(type);
  });
}

// Casts a method of either calling convention to the table's entry type.
template <class Function>
PyCFunction as_method(Function* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyDoc_STRVAR(observe_dict_doc, "observe_dict($self, py_dict)\n--\n\n");
PyDoc_STRVAR(observe_dicts_doc, "observe_dicts($self, py_list)\n--\n\n");
PyDoc_STRVAR(flush_doc, "flush($self)\n--\n\n");

PyMethodDef profiler_methods[] = {
    {"observe_dict", as_method(profiler_observe_dict),
     METH_VARARGS | METH_KEYWORDS, observe_dict_doc},
    {"observe_dicts", as_method(profiler_observe_dicts),
     METH_VARARGS | METH_KEYWORDS, observe_dicts_doc},
    {"flush", as_method(profiler_flush), METH_NOARGS, flush_doc},
    {nullptr, nullptr, 0, nullptr}  // sentinel
};

// --- Type -------------------------------------------------------------------

// The class name, its text signature "()", the separator line, and an empty
// docstring. Kept for the life of the process.
PyDoc_STRVAR(profiler_doc, "Profiler()\n--\n\n");

PyType_Slot profiler_slots[] = {
    {Py_tp_doc, const_cast<char*>(profiler_doc)},
    {Py_tp_methods, profiler_methods},
    {Py_tp_new, reinterpret_cast<void*>(profiler_new)},
    {Py_tp_base, &PyBaseObject_Type},
    // Not the collecting dealloc: neither the class nor object takes part in
    // cyclic garbage collection.
    {Py_tp_dealloc, reinterpret_cast<void*>(profiler_dealloc)},
    {0, nullptr}  // sentinel
};

// No Py_TPFLAGS_BASETYPE: Profiler cannot be subclassed. No dict or weak
// reference offsets: instances have no __dict__ and no weak references.
PyType_Spec profiler_spec = {
    .name = "builtins.Profiler",
    .basicsize = static_cast<int>(sizeof(ProfilerObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = profiler_slots,
};

// The Profiler class, created on first use. A failure becomes RuntimeError
// whose __cause__ is the interpreter's error.
PyObject* profiler_type() {
  if (g_profiler_type != nullptr) return g_profiler_type;
  g_profiler_type = PyType_FromSpec(&profiler_spec);
  if (g_profiler_type != nullptr) return g_profiler_type;

  FetchedError cause = FetchedError::fetch();
  PyRef error(PyObject_CallFunction(
      PyExc_RuntimeError, "s",
      "An error occurred while initializing class Profiler"));
  if (!error) throw_python_error();
  if (cause.value) PyException_SetCause(error.get(), cause.value.release());
  PyErr_SetObject(PyExc_RuntimeError, error.get());
  throw_python_error();
}

// --- Module -----------------------------------------------------------------

PyModuleDef vorel_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "vorel",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyRef init_module() {
  // The class and the FaultException are process-wide, so a second module
  // object (a re-import after `del sys.modules["vorel"]`, another
  // interpreter) would share them behind its own back.
  if (g_module_object != nullptr) {
    PyErr_SetString(PyExc_ImportError,
                    "vorel may be initialised only once per interpreter "
                    "process");
    throw_python_error();
  }

  PyRef module(PyModule_Create(&vorel_module));
  if (!module) throw_python_error();
  PyObject* type = profiler_type();

  PyRef all(PyObject_GetAttrString(module.get(), "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all) throw_python_error();
    if (PyObject_SetAttrString(module.get(), "__all__", all.get()) < 0) {
      throw_python_error();
    }
  }
  PyRef name(PyUnicode_FromString("Profiler"));
  if (!name) throw_python_error();
  if (PyList_Append(all.get(), name.get()) < 0) throw_python_error();
  if (PyObject_SetAttrString(module.get(), "Profiler", type) < 0) {
    throw_python_error();
  }

  // Only a complete initialisation counts: after a failure the next import
  // runs it all again.
  g_module_object = PyRef::borrow(module.get()).release();
  return module;
}

}  // namespace
}  // namespace vorel

PyMODINIT_FUNC PyInit_vorel(void) {
  return vorel::run_call("PyInit_vorel",
                         [](vorel::CallScope&) { return vorel::init_module(); });
}
