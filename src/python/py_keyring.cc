/*
 * Turns a Python keyring object into a db::Keyring the runtime can query. An object with a
 * `_material` method is read once, entry by entry, into an in-memory keyring, so later lookups
 * never re-enter Python. Any other object must offer the two key operations and is wrapped, and
 * each lookup then calls back into it through PythonEntry on run_blocking. Conversion problems
 * surface as Python exceptions to the caller, while failures during a wrapped lookup become
 * KeyError values.
 */
#include "python/py_keyring.h"

#include <string>

#include "crypt/key_id.h"
#include "crypt/secret_key.h"
#include "python/awaitable.h"
#include "runtime/runtime.h"

namespace zetrel::python {
namespace {

// The length comes from Python, not a terminator, so a string with an embedded NUL is kept whole.
// On failure the Python exception is already set.
PyResult<std::string> text_of(PyObject* object) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (!data) return raised();
  return std::string(data, static_cast<std::size_t>(size));
}

// The 32 bytes of a bytes-like result, or nothing.
std::optional<crypt::SharedSecretKey> key_of(PyObject* object) {
  // Every rejection returns with no Python exception pending, because both callers report the
  // problem in their own terms.
  if (!PyObject_CheckBuffer(object)) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  auto key = crypt::SecretKey::from_bytes(
      core::ByteSpan(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)));
  // The view's memory may only be read until this release, so the key is built first.
  PyBuffer_Release(&view);
  if (!key) return std::nullopt;
  return *key;
}

// Needs the interpreter lock. Fetching also clears the pending exception, so nothing leaks into
// later Python calls; the name is copied before the type reference is dropped.
std::string exception_type_name() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  std::string name = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "an exception";
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return name;
}

// Calls the Python object's operations. Holds a strong reference, dropped
// with the interpreter lock (or left to an exiting process).
class PythonKeyring final : public db::Keyring {
 public:
  explicit PythonKeyring(PyObject* object) : object_(object) { Py_INCREF(object_); }
  ~PythonKeyring() override {
    PythonEntry entry;
    if (entry.ok()) Py_DECREF(object_);
  }

  asio::awaitable<db::KeyResult> resolve_key(crypt::KeyId id, std::uint32_t epoch) const override {
    co_return co_await runtime::run_blocking([&] {
      return call(id, [&] { return PyObject_CallMethod(object_, "resolve_key", "sI", id.text().c_str(), epoch); },
                  "resolve_key");
    });
  }

  asio::awaitable<db::KeyResult> open_wrapped_key(crypt::KeyId kek_id, std::uint32_t kek_epoch,
                                                  core::ByteVec wrapped) const override {
    // The lambdas capture by reference, which holds because this coroutine's frame keeps its
    // arguments alive until the awaited call finishes.
    co_return co_await runtime::run_blocking([&] {
      return call(kek_id,
                  [&] {
                    return PyObject_CallMethod(object_, "open_wrapped_key", "sIy#", kek_id.text().c_str(), kek_epoch,
                                               reinterpret_cast<const char*>(wrapped.data()),
                                               static_cast<Py_ssize_t>(wrapped.size()));
                  },
                  "open_wrapped_key");
    });
  }

 private:
  template <class Call>
  db::KeyResult call(const crypt::KeyId& id, Call invoke, const char* operation) const {
    // Declared before `result` so that it is destroyed after it: the result's reference must be
    // dropped while the interpreter lock is still held.
    PythonEntry entry;
    if (!entry.ok()) return std::unexpected(crypt::KeyError::unreadable(id, "the interpreter is exiting"));
    PyRef result = PyRef::steal(invoke());
    if (!result) {
      return std::unexpected(
          crypt::KeyError::unreadable(id, std::string(operation) + " raised " + exception_type_name()));
    }
    auto key = key_of(result.get());
    if (!key) return std::unexpected(crypt::KeyError::not_key_material(id));
    return *key;
  }

  PyObject* object_;
};

}  // namespace

PyResult<std::shared_ptr<const db::Keyring>> key_source_from(PyObject* keyring) {
  PyRef material_method = PyRef::steal(PyObject_GetAttrString(keyring, "_material"));
  // Any failed lookup of `_material` selects the wrapping path, whose methods are checked now so a
  // bad keyring fails here rather than at its first key request.
  if (!material_method) {
    PyErr_Clear();
    for (const char* operation : {"resolve_key", "open_wrapped_key"}) {
      PyRef method = PyRef::steal(PyObject_GetAttrString(keyring, operation));
      if (!method || !PyCallable_Check(method.get())) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "a keyring needs resolve_key(key_id, epoch) and open_wrapped_key(kek_id, kek_epoch, wrapped); "
                     "%s has no %s",
                     Py_TYPE(keyring)->tp_name, operation);
        return raised();
      }
    }
    return std::shared_ptr<const db::Keyring>(std::make_shared<PythonKeyring>(keyring));
  }
  PyRef entries = PyRef::steal(PyObject_CallNoArgs(material_method.get()));
  if (!entries) return raised();
  PyRef items = PyRef::steal(PySequence_Fast(entries.get(), "_material() must return a sequence"));
  if (!items) return raised();
  auto out = std::make_shared<db::InMemoryKeyring>();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Borrowed, as are the objects parsed out of it; `items` keeps them alive through the loop.
    PyObject* entry = PySequence_Fast_GET_ITEM(items.get(), i);
    PyObject *id_object = nullptr, *epoch_object = nullptr, *material = nullptr;
    if (!PyArg_ParseTuple(entry, "UOO", &id_object, &epoch_object, &material)) return raised();
    auto text = text_of(id_object);
    if (!text) return raised();
    auto id = crypt::KeyId::make(*text);
    if (!id) return raise(PyExc_ValueError, "key identity must not be empty");
    const unsigned long epoch = PyLong_AsUnsignedLong(epoch_object);
    // The error return is also a valid unsigned value, so only the pending exception tells them
    // apart: an epoch of -1 raises OverflowError and stops here.
    if (PyErr_Occurred()) return raised();
    auto key = key_of(material);
    if (!key) {
      PyErr_Format(PyExc_ValueError, "key %s at epoch %lu is not 32 bytes of key material", text->c_str(), epoch);
      return raised();
    }
    out->add(*id, static_cast<std::uint32_t>(epoch), std::move(*key));
  }
  return std::shared_ptr<const db::Keyring>(std::move(out));
}

}  // namespace zetrel::python
