#pragma once

#include <exception>
#include <new>

#include "python/py_ref.h"

namespace zetrel::python {

// Runs a function body for the interpreter: a C++ exception (an internal
// fault, or running out of memory) becomes a Python exception instead of
// unwinding into the interpreter.
template <class Body>
PyObject* entry_point(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal error in _zetrel_tabul: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error in _zetrel_tabul");
  }
  return nullptr;
}

// A module function bound to the module object.
inline PyResult<PyRef> module_function(PyObject* module, PyMethodDef* def) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return raised();
  PyRef f = PyRef::steal(PyCMethod_New(def, module, name.get(), nullptr));
  if (!f) return raised();
  return f;
}

}  // namespace zetrel::python
