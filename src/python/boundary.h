#pragma once

// Crossing into the native facade: Python objects become CompositeValues
// (converted, then passed once through the payload codec) and come back the
// same way; facade errors become instances of the zetrel.errors classes.

#include "ffi/composite_value.h"
#include "ffi/ffi_error.h"
#include "python/py_ref.h"

namespace zetrel::python {

// python_to_edn, encoded with the payload codec and decoded again into a
// CompositeValue. A conversion error is raised unchanged; a codec failure is
// raised through ffi_error (a DecodeError).
PyResult<ffi::CompositeValue> python_to_composite(PyObject* object);

// The value re-encoded and decoded with the payload codec, then converted
// with edn_to_python. A codec failure raises ValueError with the codec's text.
PyResult<PyRef> composite_to_python(const ffi::CompositeValue& value);

// The zetrel.errors exception for a facade error: the class of its kind called
// with the message and grpc_code (an int, or None). If importing the module,
// finding the class or calling it fails, that failure is raised and the
// result is empty.
PyRef ffi_error(ffi::FfiError error);

// Raises the exception that ffi_error builds (or the failure to build it).
std::unexpected<PyErrorRaised> raise_ffi_error(ffi::FfiError error);

}  // namespace zetrel::python
