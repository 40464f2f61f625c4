// PyRef: the one owner of a strong reference to a Python object.
//
// Every new reference the module receives goes into a PyRef on the line that
// receives it; the destructor drops it, so an early return, a Python error or
// a fault cannot leak it. release() hands the reference on (to CPython, as a
// result, or to a CallScope). A bare `PyObject*` anywhere in src/module/
// therefore always means a borrowed reference.
//
// Move-only. Not thread-safe by itself: like every Python object it may only
// be touched with the interpreter lock held (the module never releases it).
#pragma once

#include <Python.h>

#include <utility>

namespace vorel {

class PyRef {
 public:
  PyRef() = default;

  // Takes over `new_reference`, which may be null (a failed API call).
  explicit PyRef(PyObject* new_reference) : object_(new_reference) {}

  // A new strong reference to a borrowed object (not null).
  static PyRef borrow(PyObject* borrowed) {
    Py_INCREF(borrowed);
    return PyRef(borrowed);
  }

  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef old(std::exchange(object_, other.release()));
    return *this;  // `old` drops the previous reference after the exchange
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  ~PyRef() { Py_XDECREF(object_); }

  // The object, still owned by this PyRef.
  PyObject* get() const { return object_; }

  // Gives up ownership: the caller now holds the reference.
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }

  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace vorel
