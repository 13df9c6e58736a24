#pragma once

// Ownership of Python object references, and the error convention of the
// module's native functions.
//
// Every function here that touches Python objects runs with the interpreter
// lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <utility>

namespace zetrel::python {

// Owns one strong reference (or none). Moving transfers it; the destructor
// drops it.
class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (as returned by most C API calls); null stays
  // empty, so a failed call can be wrapped before it is checked.
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller (e.g. as a function's return value).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// The error half of a native result: a Python exception has been set on the
// current thread, and the caller passes it on untouched (in the end by
// returning null to the interpreter).
struct PyErrorRaised {};

template <class T>
using PyResult = std::expected<T, PyErrorRaised>;

inline std::unexpected<PyErrorRaised> raised() noexcept { return std::unexpected(PyErrorRaised{}); }

// Sets `type` with a message and yields the error value.
inline std::unexpected<PyErrorRaised> raise(PyObject* type, const char* message) noexcept {
  PyErr_SetString(type, message);
  return raised();
}

// Guards one level of a recursive conversion against runaway depth (a
// container that contains itself): entering past the interpreter's recursion
// limit raises RecursionError instead of exhausting the native stack.
class RecursionGuard {
 public:
  RecursionGuard() noexcept : entered_(Py_EnterRecursiveCall(" while converting a Zetrel boundary value") == 0) {}
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  // False when the limit was hit; RecursionError is then set.
  bool entered() const noexcept { return entered_; }

 private:
  bool entered_;
};

}  // namespace zetrel::python
