// The extension module _zetrel_tabul: its initialiser and the registration
// of its members.
//
// The module uses multi-phase initialisation. Executing it registers the
// members in a fixed order; a failure at any step aborts the import with that
// error. Nothing else happens at import: the Python classes the conversions
// need are looked up on first use.

#include <exception>
#include <new>
#include <string>

#include "ffi/storage_backends.h"
#include "python/arguments.h"
#include "python/awaitable.h"
#include "python/boundary.h"
#include "python/edn_text.h"
#include "python/entry_point.h"
#include "python/log_sink.h"
#include "python/peer_classes.h"
#include "python/py_ref.h"

namespace zetrel::python {
namespace {

PyObject* roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_point([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"value", true}};
    static constexpr Parameters kSpec{"_roundtrip", kParameters, 1};
    PyObject* value = nullptr;
    if (!parse_arguments(kSpec, args, nargs, kwnames, {&value, 1})) return nullptr;
    auto composite = python_to_composite(value);
    if (!composite) return nullptr;
    auto back = composite_to_python(*composite);
    if (!back) return nullptr;
    return back->release();
  });
}

PyObject* storage_backends(PyObject*, PyObject*) {
  return entry_point([]() -> PyObject* {
    const auto names = ffi::compiled_storage_backends();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
      PyObject* name = PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
      if (!name) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
    }
    return list.release();
  });
}

// Each docstring starts with the text signature (the signature, then a line
// of two dashes) that inspect.signature reads.
PyMethodDef kRoundtripDef = {
    "_roundtrip",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(roundtrip)),
    METH_FASTCALL | METH_KEYWORDS,
    "_roundtrip(value)\n--\n\n"
    "Converts a value to its boundary form, passes it through the payload codec\n"
    "both ways and converts it back. Tuples come back as lists, sets as\n"
    "frozensets and dictionaries in key order.",
};

PyMethodDef kStorageBackendsDef = {
    "_storage_backends",
    storage_backends,
    METH_NOARGS,
    "_storage_backends()\n--\n\n"
    "The storage backends this build opens directly, in order.",
};

struct Member {
  const char* name;
  PyResult<PyRef> (*make)(PyObject* module);
};

// The members in registration order.
constexpr Member kMembers[] = {
    {"connect_remote", make_connect_remote},
    {"connect_local", make_connect_local},
    {"_roundtrip", [](PyObject* m) { return module_function(m, &kRoundtripDef); }},
    {"_storage_backends", [](PyObject* m) { return module_function(m, &kStorageBackendsDef); }},
    {"_discover_storage_backend", make_discover_storage_backend},
    {"_PeerBackend", peer_backend_class},
    {"_DbBackend", db_backend_class},
    // Private hooks of the package, after the module's fixed members.
    {"_connect_local_keyed", make_connect_local_keyed},
    {"_edn_loads", make_edn_loads},
    {"_edn_dumps", make_edn_dumps},
};

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "_zetrel_tabul must be executed on a module, not %s", Py_TYPE(module)->tp_name);
    return -1;
  }
  PyObject* ok = entry_point([module]() -> PyObject* {
    if (!install_bridge_hooks()) return nullptr;
    if (!install_log_sink()) return nullptr;
    for (const Member& member : kMembers) {
      auto object = member.make(module);
      if (!object) return nullptr;
      if (PyModule_AddObjectRef(module, member.name, object->get()) < 0) return nullptr;
    }
    return Py_None;
  });
  return ok ? 0 : -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_zetrel_tabul",
    "Native core of the Zetrel peer library.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zetrel::python

PyMODINIT_FUNC PyInit__zetrel_tabul() { return PyModuleDef_Init(&zetrel::python::kModule); }
