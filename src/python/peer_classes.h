#pragma once

// The module's peer surface: the connect functions, storage discovery, and
// the classes _PeerBackend and _DbBackend that wrap the facade's handles.
//
// Arguments are checked and converted when a function or method is called
// (argument errors raise at once); the operation itself runs on the runtime
// and its outcome arrives through the awaitable it returns.

#include "python/py_ref.h"

namespace zetrel::python {

// Module functions, bound to `module`.
PyResult<PyRef> make_connect_remote(PyObject* module);
PyResult<PyRef> make_connect_local(PyObject* module);
PyResult<PyRef> make_discover_storage_backend(PyObject* module);
// Private: connect_local with a keyring (see py_keyring.h).
PyResult<PyRef> make_connect_local_keyed(PyObject* module);
// The classes (created once per process and shared by every module object).
PyResult<PyRef> peer_backend_class(PyObject* module);
PyResult<PyRef> db_backend_class(PyObject* module);

}  // namespace zetrel::python
