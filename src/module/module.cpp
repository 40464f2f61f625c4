// The vorel module and its one class, Profiler.
//
// Laid out like CPython's Modules/xxlimited.c: object struct, methods, slot
// array, PyType_Spec, module init. Everything runs inside the call protocol
// (call_protocol.h); PyInit_vorel is the only exported symbol.
//
// Process-wide state, each slot filled with the interpreter lock held: the
// module object, the Profiler class and the FaultException class. The module
// may be initialised once per process; an initialisation whose module is
// dropped without ever being imported does not count (see free_module).

#include <Python.h>
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "module/arrow_input.h"
#include "module/binding.h"
#include "module/call_protocol.h"
#include "module/conversion.h"
#include "module/profile_state.h"
#include "module/py_ref.h"
#include "module/str_utf8.h"
#include "profile/profile_store.h"
#include "report/flush.h"

namespace vorel {
namespace {

// --- Object -----------------------------------------------------------------

// A Profiler holds its ProfileStore and its RecordIndex in place: no second
// allocation. The index keeps references to str objects of its own only,
// which cannot take part in a reference cycle, so the type needs no
// garbage-collector support. Both are built by __new__ and destroyed by
// dealloc.
//
// An instance can also come from another allocator: with
// `Profiler.__new__ = staticmethod(object.__new__)` the interpreter makes
// instances through the type's tp_alloc without ever running profiler_new.
// tp_alloc zeroes the memory, so such an instance reads has_store == false
// and its store and index bytes were never built: every method refuses it
// and dealloc leaves the bytes alone.
struct ProfilerObject {
  PyObject_HEAD bool has_store;  // set by profiler_new once the store is built
  alignas(ProfileStore) unsigned char store_bytes[sizeof(ProfileStore)];
  alignas(RecordIndex) unsigned char index_bytes[sizeof(RecordIndex)];
};
static_assert(alignof(RecordIndex) <= 2 * sizeof(void*),
              "the interpreter's object allocator aligns to two pointers");
static_assert(alignof(ProfileStore) <= 2 * sizeof(void*),
              "the interpreter's object allocator aligns to two pointers");

ProfilerObject* as_profiler(PyObject* self) { return reinterpret_cast<ProfilerObject*>(self); }

ProfileStore& store_of(PyObject* self) {
  return *std::launder(reinterpret_cast<ProfileStore*>(as_profiler(self)->store_bytes));
}

RecordIndex& index_of(PyObject* self) {
  return *std::launder(
      reinterpret_cast<RecordIndex*>(reinterpret_cast<ProfilerObject*>(self)->index_bytes));
}

PyObject* g_profiler_type = nullptr;
// The module of the initialisation that counts. Borrowed: the importing
// interpreter keeps it alive (sys.modules and its per-interpreter module
// list), and free_module clears the slot when it dies.
PyObject* g_module_object = nullptr;
// Set once an imported module has died (its interpreter ended): every later
// initialisation is still refused.
bool g_module_retired = false;
// The interpreter that ran the initialisation that counts (-1: unknown).
std::int64_t g_module_interpreter_id = -1;

// A receiver of another type is only reachable by bypassing the
// interpreter's descriptor check; refuse it instead of reading its memory.
// A Profiler that profiler_new did not make has no store: refused too.
ProfileStore& receiver_store(PyObject* self) {
  if (g_profiler_type == nullptr ||
      !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(g_profiler_type))) {
    set_conversion_error(self, "Profiler");
    throw_python_error();
  }
  if (!as_profiler(self)->has_store) {
    PyErr_SetString(PyExc_TypeError,
                    "Profiler object is not initialised (it was not created "
                    "by Profiler.__new__)");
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

constexpr std::string_view kWithHashKeyParameters[] = {"key"};
constexpr CallSignature kWithHashKeySignature{
    .class_name = "Profiler",
    .function_name = "with_hash_key",
    .parameter_names = kWithHashKeyParameters,
    .required_count = 1,
};

// A new Profiler of class `cls` whose profile is under `keys`.
PyRef make_profiler(PyTypeObject* cls, const ProfileKeys& keys) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
  if (alloc == nullptr) {
    if (PyErr_Occurred() != nullptr) throw_python_error();
    alloc = PyType_GenericAlloc;
  }
  PyRef self(alloc(cls, 0));
  if (!self) throw_python_error();
  // Nothing between the allocation and here can fail, so an instance of
  // this constructor always has a built store and index.
  new (as_profiler(self.get())->store_bytes) ProfileStore(keys);
  new (as_profiler(self.get())->index_bytes) RecordIndex();
  as_profiler(self.get())->has_store = true;
  return self;
}

// Little-endian, whatever the machine's order: a key names the same
// profile on every machine.
std::uint64_t load_le64(const char* bytes) {
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i)
    word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return word;
}

// --- Methods ----------------------------------------------------------------

// The two observe methods, in either calling convention: the arguments as
// the interpreter passed them, and the body that binds and observes them.
template <auto body>
PyObject* run_observe(const char* entry, PyObject* self, const CallArguments& arguments) {
  return run_call(entry, [&](CallScope& scope) {
    ProfileStore& store = receiver_store(self);  // checks the receiver first
    body(store, index_of(self), arguments, scope);
    return PyRef::borrow(Py_None);
  });
}

PyObject* profiler_observe_dict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_observe<observe_dict>("Profiler.observe_dict", self,
                                   CallArguments::of_tuple(args, kwargs));
}

PyObject* profiler_observe_dicts(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_observe<observe_dicts>("Profiler.observe_dicts", self,
                                    CallArguments::of_tuple(args, kwargs));
}

// The same methods in the vectorcall convention, used where the running
// interpreter's limited API has it (3.10 on): the interpreter passes its
// own array of arguments instead of packing a tuple for every call.
PyObject* profiler_observe_dict_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return run_observe<observe_dict>("Profiler.observe_dict", self,
                                   CallArguments::of_array(args, nargs, kwnames));
}

PyObject* profiler_observe_dicts_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return run_observe<observe_dicts>("Profiler.observe_dicts", self,
                                    CallArguments::of_array(args, nargs, kwnames));
}

PyObject* observe_arrow_call(PyObject* self, const CallArguments& arguments) {
  return run_call("Profiler.observe_arrow", [&](CallScope& scope) {
    ProfileStore& store = receiver_store(self);
    observe_arrow(store, arguments, scope);
    return PyRef::borrow(Py_None);
  });
}

PyObject* profiler_observe_arrow(PyObject* self, PyObject* args, PyObject* kwargs) {
  return observe_arrow_call(self, CallArguments::of_tuple(args, kwargs));
}

PyObject* profiler_observe_arrow_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return observe_arrow_call(self, CallArguments::of_array(args, nargs, kwnames));
}

PyObject* profiler_flush(PyObject* self, PyObject* /*unused*/) {
  return run_call("Profiler.flush", [&](CallScope&) {
    ProfileStore& store = receiver_store(self);
    // The index lets go of the map it cached records from, so the map taken
    // below is freed with the report (or put back whole).
    index_of(self).columns.unbind();
    TakenProfile taken = take_profile(store);
    PyRef result(
        PyUnicode_FromStringAndSize(taken.text.data(), static_cast<Py_ssize_t>(taken.text.size())));
    if (!result) {
      // The str could not be made (a large report needs up to four bytes a
      // character). The profile goes back into the store, so a later flush
      // reports it all, with what observe_arrow calls, which run without the
      // interpreter lock, observed since the take.
      store.restore(std::move(taken.columns));
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_python_error();
      // Any other error means the report text is not UTF-8: a fault.
      PyErr_PrintEx(0);
      raise_fault("Python API call failed");
    }
    return result;
  });
}

PyObject* profiler_flush_state(PyObject* self, PyObject* /*unused*/) {
  return run_call("Profiler.flush_state", [&](CallScope&) {
    ProfileStore& store = receiver_store(self);
    // As in flush: the index lets go of the map before it is taken.
    index_of(self).columns.unbind();
    return flush_state(store);
  });
}

constexpr std::string_view kMergeStateParameters[] = {"state"};
constexpr CallSignature kMergeStateSignature{
    .class_name = "Profiler",
    .function_name = "merge_state",
    .parameter_names = kMergeStateParameters,
    .required_count = 1,
};

PyObject* profiler_merge_state(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_call("Profiler.merge_state", [&](CallScope& scope) {
    ProfileStore& store = receiver_store(self);  // checks the receiver first
    PyObject* slots[1];
    bind_arguments(kMergeStateSignature, args, kwargs, slots, scope);
    merge_state(store, slots[0]);
    return PyRef::borrow(Py_None);
  });
}

PyObject* profiler_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return run_call("Profiler.__new__", [&](CallScope& scope) {
    bind_arguments(kNewSignature, args, kwargs, {}, scope);
    // A root drawn at random: nobody outside can build values that collide.
    return make_profiler(cls, ProfileKeys::drawn());
  });
}

// Profiler.with_hash_key(key): a profiler whose every value identity
// derives from the caller's 16-byte key, so that profiles made under one key
// anywhere can be merged.
PyObject* profiler_with_hash_key(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return run_call("Profiler.with_hash_key", [&](CallScope& scope) {
    // The interpreter passes the class (it has no subclasses); anything else
    // came around the class method's descriptor.
    if (g_profiler_type == nullptr || cls != g_profiler_type) {
      set_conversion_error(cls, "Profiler");
      throw_python_error();
    }
    PyObject* slots[1];
    bind_arguments(kWithHashKeySignature, args, kwargs, slots, scope);
    PyObject* key = slots[0];
    check_argument_type(key, Py_TPFLAGS_BYTES_SUBCLASS, "key", "PyBytes");
    const Py_ssize_t size = PyBytes_Size(key);
    if (size < 0) throw_python_error();
    if (size != 16) {
      PyErr_Format(PyExc_ValueError, "key must be 16 bytes, not %zd", size);
      throw_python_error();
    }
    const char* bytes = PyBytes_AsString(key);
    if (bytes == nullptr) throw_python_error();
    const HashKey root{load_le64(bytes), load_le64(bytes + 8)};
    return make_profiler(reinterpret_cast<PyTypeObject*>(cls), ProfileKeys::from_root(root));
  });
}

void profiler_dealloc(PyObject* self) {
  run_dealloc("Profiler.dealloc", [&](CallScope&) {
    PyTypeObject* type = Py_TYPE(self);
    if (as_profiler(self)->has_store) {
      index_of(self).~RecordIndex();
      store_of(self).~ProfileStore();
    }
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

// Signatures only, with empty docstrings (so __doc__ reads None, or "" for
// the class): callers and the type stubs rely on exactly these texts.
PyDoc_STRVAR(observe_dict_doc, "observe_dict($self, py_dict)\n--\n\n");
PyDoc_STRVAR(observe_dicts_doc, "observe_dicts($self, py_list)\n--\n\n");
PyDoc_STRVAR(observe_arrow_doc, "observe_arrow($self, data)\n--\n\n");
PyDoc_STRVAR(flush_doc, "flush($self)\n--\n\n");
PyDoc_STRVAR(with_hash_key_doc, "with_hash_key($cls, key)\n--\n\n");
PyDoc_STRVAR(flush_state_doc, "flush_state($self)\n--\n\n");
PyDoc_STRVAR(merge_state_doc, "merge_state($self, state)\n--\n\n");

PyMethodDef profiler_methods[] = {
    {"observe_dict", as_method(profiler_observe_dict), METH_VARARGS | METH_KEYWORDS,
     observe_dict_doc},
    {"observe_dicts", as_method(profiler_observe_dicts), METH_VARARGS | METH_KEYWORDS,
     observe_dicts_doc},
    {"observe_arrow", as_method(profiler_observe_arrow), METH_VARARGS | METH_KEYWORDS,
     observe_arrow_doc},
    {"flush", as_method(profiler_flush), METH_NOARGS, flush_doc},
    {"with_hash_key", as_method(profiler_with_hash_key), METH_CLASS | METH_VARARGS | METH_KEYWORDS,
     with_hash_key_doc},
    {"flush_state", as_method(profiler_flush_state), METH_NOARGS, flush_state_doc},
    {"merge_state", as_method(profiler_merge_state), METH_VARARGS | METH_KEYWORDS, merge_state_doc},
    {nullptr, nullptr, 0, nullptr}  // sentinel
};

// METH_FASTCALL as the interpreter defines it; the 3.8 limited API headers
// this module is built against leave it out (it joined the limited API in
// 3.10), so its value is spelled here and used only on 3.10 and later.
constexpr int kMethFastcall = 0x0080;

// Whether the running interpreter's limited API has METH_FASTCALL: 3.10 on.
bool interpreter_has_fastcall() {
  int major = 0;
  int minor = 0;
  if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2) return false;
  return major > 3 || (major == 3 && minor >= 10);
}

// Switches the observe methods to the vectorcall convention where the
// interpreter has it; done before the class is made from the table.
void choose_calling_convention() {
  if (!interpreter_has_fastcall()) return;
  for (PyMethodDef& method : profiler_methods) {
    if (method.ml_meth == as_method(profiler_observe_dict)) {
      method.ml_meth = as_method(profiler_observe_dict_fast);
      method.ml_flags = kMethFastcall | METH_KEYWORDS;
    } else if (method.ml_meth == as_method(profiler_observe_dicts)) {
      method.ml_meth = as_method(profiler_observe_dicts_fast);
      method.ml_flags = kMethFastcall | METH_KEYWORDS;
    } else if (method.ml_meth == as_method(profiler_observe_arrow)) {
      method.ml_meth = as_method(profiler_observe_arrow_fast);
      method.ml_flags = kMethFastcall | METH_KEYWORDS;
    }
  }
}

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
// The name "builtins.Profiler" makes __module__ read "builtins", not
// "vorel", and the repr "<builtins.Profiler object at ...>". Odd as it
// looks, callers rely on both, so keep it.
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
  choose_calling_convention();
  g_profiler_type = PyType_FromSpec(&profiler_spec);
  if (g_profiler_type != nullptr) return g_profiler_type;

  FetchedError cause = FetchedError::fetch();
  PyRef error(PyObject_CallFunction(PyExc_RuntimeError, "s",
                                    "An error occurred while initializing class Profiler"));
  if (!error) throw_python_error();
  if (cause.value) PyException_SetCause(error.get(), cause.value.release());
  PyErr_SetObject(PyExc_RuntimeError, error.get());
  throw_python_error();
}

// --- Module -----------------------------------------------------------------

// The ID of the interpreter running the call (0 is the main interpreter), or
// -1 when the running Python cannot tell. PyInterpreterState_Get joined the
// stable ABI in 3.9, after the 3.8 that this module is built for, so it is
// looked up at run time; 3.8 has no interpreter that would refuse the module.
std::int64_t current_interpreter_id() {
  using GetInterpreter = PyInterpreterState* (*)();
  static const auto get_interpreter =
      reinterpret_cast<GetInterpreter>(dlsym(RTLD_DEFAULT, "PyInterpreterState_Get"));
  if (get_interpreter == nullptr) return -1;
  return PyInterpreterState_GetID(get_interpreter());
}

// Whether the import system took `module` in: a new module's __spec__ is
// None, and importlib sets it to its ModuleSpec right after PyInit_vorel
// returns the module. (An interpreter that ends may set it back to None while it
// clears its modules; see free_module.)
bool was_imported(PyObject* module) {
  PyObject* dict = PyModule_GetDict(module);
  if (dict == nullptr) return false;
  PyObject* module_spec = PyDict_GetItemString(dict, "__spec__");
  return module_spec != nullptr && module_spec != Py_None;
}

// m_free: called, in the interpreter that holds the module, when a module
// object dies.
//
// An imported module dies only when its interpreter ends. At the end of the
// process (Py_IsInitialized() is already false then) the slots stay taken,
// so an initialisation after Py_Finalize is refused as before. A module that
// was never imported was refused by the import system after PyInit_vorel
// returned it: an isolated subinterpreter (3.12+) runs the initialisation
// and then refuses any module with single-phase initialisation (3.13 runs
// that initialisation in the main interpreter and drops the module there).
// Such an initialisation must not lock every other interpreter out, so the
// module slot is cleared. A class made by a subinterpreter belongs to it and
// is released there, FaultException too (only that interpreter could have
// called in); the same happens when a subinterpreter that imported the
// module ends after clearing its modules' attributes.
void free_module(void* module) {
  if (module == nullptr || module != g_module_object) return;
  g_module_object = nullptr;
  if (!Py_IsInitialized() || was_imported(static_cast<PyObject*>(module))) {
    g_module_retired = true;
    return;
  }
  if (g_module_interpreter_id > 0) {
    PyObject* type = g_profiler_type;
    g_profiler_type = nullptr;
    Py_XDECREF(type);
    release_fault_exception_type();
  }
}

// The module docstring is the empty text ("" rather than None): callers rely
// on `vorel.__doc__ == ""`.
PyModuleDef vorel_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "vorel",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = free_module,
};

PyRef init_module() {
  // The class and the FaultException are process-wide, so a second module
  // object (a re-import after `del sys.modules["vorel"]`, another
  // interpreter) would share them behind its own back. The refusal is
  // deliberate and callers rely on it: a second import raises ImportError
  // rather than handing out a second, independent module.
  if (g_module_object != nullptr || g_module_retired) {
    PyErr_SetString(PyExc_ImportError,
                    "vorel may be initialised only once per interpreter "
                    "process");
    throw_python_error();
  }

  PyRef module(PyModule_Create(&vorel_module));
  if (!module) throw_python_error();
  PyObject* type = profiler_type();
  validate_str_layout();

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
  // No reference of our own: should the import system refuse the module,
  // it dies at once and free_module frees the slot.
  g_module_object = module.get();
  g_module_interpreter_id = current_interpreter_id();
  return module;
}

}  // namespace
}  // namespace vorel

// PyMODINIT_FUNC gives the entry point default visibility only from 3.9's
// headers on; built against 3.8's, under -fvisibility=hidden, it would be
// hidden and the interpreter could not find it. So it says so itself.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vorel(void) {
  return vorel::run_call("PyInit_vorel", [](vorel::CallScope&) { return vorel::init_module(); });
}
