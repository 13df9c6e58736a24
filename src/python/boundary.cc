/*
 * Carries values and errors between Python and the native facade. In both directions a value
 * passes through an Edn tree and its encoded payload bytes, so the two sides meet only in the
 * codec's format. Errors take their own path: ffi_error builds an exception object without raising
 * it, and raise_ffi_error makes it the pending one. The interpreter lock must be held throughout,
 * and an empty or unexpected result means that a Python exception is pending.
 */
#include "python/boundary.h"

#include <array>
#include <utility>

#include "protocol/payload_codec.h"
#include "python/convert.h"
#include "python/python_runtime.h"

namespace zetrel::python {
namespace {

// zetrel.errors class names by FfiErrorKind number.
constexpr std::array<const char*, 10> kErrorClasses = {
    "ConnectionFailedError",  // 0
    "AuthenticationError",    // 1
    "PermissionDeniedError",  // 2
    "ProtocolError",          // 3
    "QueryError",             // 4
    "TransactionError",       // 5
    "DecodeError",            // 6
    "StorageError",           // 7
    "FuelExhaustedError",     // 8
    "ClosedError",            // 9
};

}  // namespace

PyResult<ffi::CompositeValue> python_to_composite(PyObject* object) {
  auto value = python_to_edn(object);
  if (!value) return raised();
  const core::ByteVec bytes = protocol::encode_edn(*value);
  auto composite = ffi::CompositeValue::from_bytes(bytes);
  if (!composite) return raise_ffi_error(std::move(composite).error());
  return std::move(*composite);
}

PyResult<PyRef> composite_to_python(const ffi::CompositeValue& value) {
  const core::ByteVec bytes = value.to_bytes();
  auto decoded = protocol::decode_edn(bytes);
  if (!decoded) {
    PyErr_SetString(PyExc_ValueError, decoded.error().message().c_str());
    return raised();
  }
  return edn_to_python(*decoded);
}

PyRef ffi_error(ffi::FfiError error) {
  const auto kind = static_cast<std::size_t>(error.kind());
  // The kind is used as an index into kErrorClasses, so it is bounded first: 9 gives ClosedError,
  // while 10 would read past the table and raises SystemError instead.
  if (kind >= kErrorClasses.size()) {
    PyErr_Format(PyExc_SystemError, "unknown facade error kind %zu", kind);
    return {};
  }
  auto names = interned_names();
  if (!names) return {};
  PyRef module = PyRef::steal(PyImport_ImportModule("zetrel.errors"));
  if (!module) return {};
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), kErrorClasses[kind]));
  if (!cls) return {};
  const std::string& text = error.message_ref();
  // Messages are UTF-8; a stray invalid byte must not hide the error itself.
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return {};
  PyRef code = error.grpc_code() ? PyRef::steal(PyLong_FromLong(*error.grpc_code())) : PyRef::borrow(Py_None);
  if (!code) return {};
  PyObject* args[] = {message.get(), code.get()};
  // The count 1 covers only the message; the code that follows it in args is matched to the
  // keyword name in kw_grpc_code.
  return PyRef::steal(PyObject_Vectorcall(cls.get(), args, 1, (*names)->kw_grpc_code.get()));
}

std::unexpected<PyErrorRaised> raise_ffi_error(ffi::FfiError error) {
  PyRef exception = ffi_error(std::move(error));
  if (!exception) return raised();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return raised();
}

}  // namespace zetrel::python
