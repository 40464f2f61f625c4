#include "module/call_protocol.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/kept_scratch.h"

namespace vorel {
namespace {

constexpr const char kFaultExceptionDoc[] =
    "Raised when vorel's native code hits an internal fault (a broken "
    "invariant inside the module, such as a record dict that changes while "
    "it is being read).\n"
    "\n"
    "Only the call in which the fault happened ends; the Profiler stays "
    "usable. The class derives from BaseException, not Exception, so that a "
    "broad `except Exception:` does not silently swallow a fault: like "
    "SystemExit it normally propagates through the whole stack.";

// Filled once, with the interpreter lock held; never released while the main
// interpreter owns the module, so the class outlives every module object and
// every interpreter teardown order. Released only with a subinterpreter's
// module (release_fault_exception_type).
PyObject* g_fault_exception = nullptr;

// One line, written with one call so concurrent writers do not interleave
// inside it.
void write_diagnostic(const char* entry, const std::string& message,
                      const std::source_location* where) noexcept {
  std::string line = "vorel: internal fault in thread ";
  line += std::to_string(PyThread_get_thread_ident());
  line += " at ";
  if (where != nullptr) {
    line += where->file_name();
    line += ':';
    line += std::to_string(where->line());
    line += " (";
    line += where->function_name();
    line += ")";
  } else {
    line += "<unknown location>";
  }
  line += " during ";
  line += entry;
  line += ": ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Overflow vectors of closed scopes, kept for the next scopes on this
// thread within its budget of kept scratch (base/kept_scratch.h). Scopes
// nest (Python code run inside a call may call in again, and releasing
// objects may run finalisers that do), so each open scope owns its own
// vector and gives it back when it closes; two wait for the next scopes.
struct SpareOverflow {
  std::vector<PyObject*> vectors[2];  // one without capacity is none
  KeptScratch budget;
};

SpareOverflow& spare_overflow() {
  thread_local SpareOverflow spare;
  return spare;
}

// The calling thread's stack as the thread library describes it: [low, high),
// growing down from high. All zero when it cannot be told.
struct ThreadStack {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  std::uintptr_t margin_bytes = 0;
};

constexpr std::uintptr_t kMaxStackMarginBytes = std::uintptr_t{256} << 10;

ThreadStack look_up_thread_stack() noexcept {
  ThreadStack stack;
  pthread_attr_t attributes;
  // For the main thread this reads /proc/self/maps and the stack limit, so
  // it is done once per thread.
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return stack;
  void* low = nullptr;
  std::size_t size_bytes = 0;
  if (pthread_attr_getstack(&attributes, &low, &size_bytes) == 0 && low != nullptr &&
      size_bytes != 0) {
    stack.low = reinterpret_cast<std::uintptr_t>(low);
    stack.high = stack.low + size_bytes;
    stack.margin_bytes = std::min<std::uintptr_t>(kMaxStackMarginBytes, size_bytes / 4);
  }
  pthread_attr_destroy(&attributes);
  return stack;
}

}  // namespace

namespace internal {

bool stack_has_room() noexcept {
  thread_local const ThreadStack stack = look_up_thread_stack();
  // The frame address, not a local's: under AddressSanitizer locals may live
  // on a separate fake stack.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here <= stack.low || here >= stack.high) return true;
  return here - stack.low >= stack.margin_bytes;
}

void set_stack_exhausted_error() noexcept {
  PyErr_SetString(PyExc_RecursionError,
                  "maximum recursion depth exceeded in a nested vorel call "
                  "(the thread's stack is nearly used up)");
}

}  // namespace internal

void raise_fault(std::string message, std::source_location where) {
  throw Fault(std::move(message), where);
}

CallScope::~CallScope() {
  // Releasing may run finalisers (Python code); they see the objects in
  // reverse order of acquisition, newest first.
  for (auto it = overflow_.rbegin(); it != overflow_.rend(); ++it) {
    Py_DECREF(*it);
  }
  while (inline_count_ > 0) Py_DECREF(inline_[--inline_count_]);
  if (overflow_.capacity() != 0) {
    SpareOverflow& spare = spare_overflow();
    for (std::vector<PyObject*>& slot : spare.vectors) {
      if (slot.capacity() == 0) {
        overflow_.clear();
        slot.swap(overflow_);
        break;
      }
    }
    spare.budget.settle(spare.vectors[0], spare.vectors[1]);
  }
}

void CallScope::push_overflow(PyObject* object) {
  if (overflow_.capacity() == 0) {
    for (std::vector<PyObject*>& slot : spare_overflow().vectors) {
      if (slot.capacity() != 0) {
        overflow_.swap(slot);
        break;
      }
    }
    if (overflow_.capacity() == 0) overflow_.reserve(4 * kInlineCount);
  }
  overflow_.push_back(object);
}

// Deprecated since 3.12, but the only form the 3.8 stable ABI has.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
FetchedError FetchedError::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type != nullptr) PyErr_NormalizeException(&type, &value, &traceback);
  return FetchedError{PyRef(type), PyRef(value), PyRef(traceback)};
}

void FetchedError::restore() {
  PyErr_Restore(type.release(), value.release(), traceback.release());
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

// The process-wide FaultException class, created on first need. Borrowed;
// null with a Python error set only if the class cannot be created.
//
// FaultException is deliberately not a module attribute (callers that need
// the class take it from a caught instance, and `dir(vorel)` lists Profiler
// alone); a call reaches it only by faulting. Keep it off the module.
PyObject* fault_exception_type() {
  if (g_fault_exception == nullptr) {
    g_fault_exception = PyErr_NewExceptionWithDoc("vorel.FaultException", kFaultExceptionDoc,
                                                  PyExc_BaseException, nullptr);
  }
  return g_fault_exception;
}

}  // namespace

PyObject* existing_fault_exception_type() { return g_fault_exception; }

void release_fault_exception_type() {
  PyObject* type = g_fault_exception;
  g_fault_exception = nullptr;
  Py_XDECREF(type);
}

namespace {

// Sets FaultException(message) as the current error (replacing any).
void set_fault_exception(const std::string& message) {
  PyObject* type = fault_exception_type();
  if (type == nullptr) return;  // the creation error is set instead
  // A message from what() need not be valid UTF-8; never fail on it.
  PyRef text(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

}  // namespace

namespace internal {

void end_with_fault(const char* entry, const std::string& message,
                    const std::source_location* where) noexcept {
  write_diagnostic(entry, message, where);
  set_fault_exception(message);
}

void report_fault(const char* entry, const std::string& message,
                  const std::source_location* where) noexcept {
  write_diagnostic(entry, message, where);
}

}  // namespace internal
}  // namespace vorel
