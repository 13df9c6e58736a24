#pragma once

// Key sources handed in from Python.

#include <memory>

#include "db/keyring.h"
#include "python/py_ref.h"

namespace zetrel::python {

// The native key source for `keyring`:
//   - the package's zetrel.Keyring (anything with a `_material()` method
//     returning (key id, epoch, 32 bytes) triples): its material is copied
//     into a native in-memory keyring now, so that opening wrapped storage
//     keys happens natively;
//   - any other object with the two operations resolve_key(key_id, epoch)
//     and open_wrapped_key(kek_id, kek_epoch, wrapped), each returning the
//     32 key bytes: called on the runtime's blocking pool with the
//     interpreter lock. An exception it raises becomes a key error that names
//     the key and the exception's type, never its text (which could hold key
//     material).
// Raises TypeError for anything else and ValueError for material that is not
// 32 bytes or a key id that is empty.
PyResult<std::shared_ptr<const db::Keyring>> key_source_from(PyObject* keyring);

}  // namespace zetrel::python
