// The call protocol: the one frame every entry from the interpreter runs in.
//
// PyInit_vorel, Profiler.__new__, each method and dealloc call run_call (or
// run_dealloc) with their body. The frame:
//   - opens a CallScope, which keeps the call's temporary Python objects
//     (bound arguments, dict keys and values, records) alive until the call
//     returns, and closes it on every way out;
//   - passes a result (a new reference) back to the interpreter unchanged;
//   - turns a Python error (a null result, or PythonError thrown by
//     throw_python_error) into a null return with the error left set;
//   - turns an internal fault (Fault, thrown by raise_fault, or any other C++
//     exception) into FaultException after writing one diagnostic line to
//     standard error. No C++ exception ever unwinds into CPython;
//   - refuses to start, with RecursionError, when the thread's stack is nearly
//     used up. Calls nest through Python code that conversion runs (a value's
//     __index__ calling observe_dict again), and the interpreter's recursion
//     limit, which the caller may set as high as they like, does not bound
//     the C stack those levels take.
// Bodies therefore stay straight-line: check each API result on the line that
// receives it and leave through throw_python_error or raise_fault.
//
// Thread safety: everything here runs with the interpreter lock held, which
// the module never releases; the process-wide FaultException slot is filled
// under that lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "module/py_ref.h"

namespace vorel {

// An internal fault: a broken invariant inside the module. Ends only the
// current call, as FaultException carrying `message()`.
class Fault : public std::exception {
 public:
  Fault(std::string message, std::source_location where)
      : message_(std::move(message)), where_(where) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Throws a Fault located at the caller.
[[noreturn]] void raise_fault(std::string message,
                              std::source_location where = std::source_location::current());

// Thrown when the interpreter's error indicator is set and the call must end
// with it: the frame returns null and leaves the error as it is.
struct PythonError {};

// Ends the call with the Python error that is currently set.
[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

// Keeps the call's temporary references alive until the call returns.
//
// Objects held here let borrowed pointers survive Python code that runs
// during conversion (a value's __index__ may drop its own record). The
// first kInlineCount references need no allocation; beyond that a vector
// grows geometrically. Released in reverse order when the scope closes.
// The vector's storage is borrowed from, and given back to, a small
// per-thread pool, so a call that holds many objects does not allocate and
// free it anew each time.
class CallScope {
 public:
  CallScope() = default;
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope();

  // Takes `ref` (not null) and returns its object, borrowed from the scope.
  PyObject* hold(PyRef ref) {
    PyObject* object = ref.release();
    push(object);
    return object;
  }

  // Adds a reference to a borrowed object (not null) and returns it.
  PyObject* hold_borrowed(PyObject* object) {
    Py_INCREF(object);
    push(object);
    return object;
  }

 private:
  static constexpr std::size_t kInlineCount = 16;

  void push(PyObject* object) {
    if (inline_count_ < kInlineCount) {
      inline_[inline_count_++] = object;
    } else {
      push_overflow(object);
    }
  }
  void push_overflow(PyObject* object);

  PyObject* inline_[kInlineCount];
  std::size_t inline_count_ = 0;
  std::vector<PyObject*> overflow_;  // storage from the thread's pool, or none
};

// The interpreter's current error, taken out of the error indicator and
// normalised (`value` is an exception instance). The stable ABI of the
// oldest supported interpreter offers only the fetch/restore pair, which
// newer headers mark deprecated; this is the one place that uses it.
struct FetchedError {
  PyRef type;
  PyRef value;
  PyRef traceback;

  // Takes the current error; all three are null when none is set.
  static FetchedError fetch();
  // Sets the error again, handing over the references.
  void restore();
};

// The FaultException class if it has been created, else null (no error).
PyObject* existing_fault_exception_type();

// Drops the process-wide FaultException class, so the next need creates it
// anew. Only for the module's teardown in a subinterpreter, whose objects
// the class belongs to.
void release_fault_exception_type();

namespace internal {

// Writes the diagnostic line, then sets FaultException(message). `where` is
// null when the fault carries no location; `entry` names the entry point.
void end_with_fault(const char* entry, const std::string& message,
                    const std::source_location* where) noexcept;

// Writes the diagnostic line only (dealloc cannot raise).
void report_fault(const char* entry, const std::string& message,
                  const std::source_location* where) noexcept;

// True while the calling thread's stack keeps a safety margin below the
// caller's frame: a quarter of the thread's stack, at most 256 KB. That is
// room for one more level of nesting (a few KB), for raising the error, and
// for the Python code of the levels above to handle it. Also true on a stack
// whose bounds are unknown (a coroutine library's own stack): no guard there.
bool stack_has_room() noexcept;

// Sets RecursionError for a call refused by stack_has_room.
void set_stack_exhausted_error() noexcept;

}  // namespace internal

// Runs `body(CallScope&) -> PyRef` inside the call protocol. Returns the new
// reference, or null with a Python error set.
template <class Body>
PyObject* run_call(const char* entry, Body&& body) noexcept {
  if (!internal::stack_has_room()) {
    internal::set_stack_exhausted_error();
    return nullptr;
  }
  CallScope scope;
  try {
    PyRef result = body(scope);
    if (result) return result.release();
    if (PyErr_Occurred() != nullptr) return nullptr;
    raise_fault("error return without an exception set");
  } catch (const PythonError&) {
    if (PyErr_Occurred() != nullptr) return nullptr;
    internal::end_with_fault(entry, "error return without an exception set", nullptr);
  } catch (const Fault& fault) {
    internal::end_with_fault(entry, fault.message(), &fault.where());
  } catch (const std::exception& exception) {
    internal::end_with_fault(entry, exception.what(), nullptr);
  } catch (...) {
    internal::end_with_fault(entry, "unknown C++ exception", nullptr);
  }
  return nullptr;
}

// Runs `body(CallScope&)` for a dealloc slot: a fault there can only be
// reported on standard error, never raised.
template <class Body>
void run_dealloc(const char* entry, Body&& body) noexcept {
  CallScope scope;
  try {
    body(scope);
  } catch (const Fault& fault) {
    internal::report_fault(entry, fault.message(), &fault.where());
  } catch (const std::exception& exception) {
    internal::report_fault(entry, exception.what(), nullptr);
  } catch (...) {
    internal::report_fault(entry, "unknown C++ exception", nullptr);
  }
}

}  // namespace vorel
