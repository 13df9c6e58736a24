/*
 * Builds two process-wide sets of Python references on first use, one of classes and functions,
 * one of interned names, and hands out plain pointers to them. Each set is assembled in a local
 * unique_ptr and moved into its global only when complete, so a failed step frees the partial set,
 * leaves the Python exception set and lets a later call start over. Callers must hold the
 * interpreter lock, which is all that guards the two globals.
 */
#include "python/python_runtime.h"

#include <memory>

namespace zetrel::python {
namespace {

// Published once under the interpreter lock; never freed.
const PythonRuntime* g_runtime = nullptr;
const InternedNames* g_names = nullptr;

// A null from the C API means it has already set the exception, so the bare error value is enough
// here and in the helpers below.
PyResult<PyRef> import(const char* module) {
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  if (!m) return raised();
  return m;
}

PyResult<PyRef> attribute(const PyRef& object, const char* name) {
  PyRef a = PyRef::steal(PyObject_GetAttrString(object.get(), name));
  if (!a) return raised();
  return a;
}

PyResult<std::unique_ptr<PythonRuntime>> fill_runtime() {
  auto values = import("zetrel.values");
  if (!values) return raised();
  auto datetime_module = import("datetime");
  if (!datetime_module) return raised();
  auto api = import("zetrel._api");
  if (!api) return raised();

  auto rt = std::make_unique<PythonRuntime>();
  struct Lookup {
    // A pointer to member names the field to fill, so one loop serves a whole table; owner points
    // into the module results above, which outlive both tables.
    PyRef PythonRuntime::*slot;
    const PyRef* owner;
    const char* name;
  };
  // The lookups are split into two tables around utc and uuid to follow the field order of
  // PythonRuntime, which also fixes which error surfaces when several would fail.
  const Lookup before_utc[] = {
      {&PythonRuntime::keyword, &*values, "Keyword"},     {&PythonRuntime::symbol, &*values, "Symbol"},
      {&PythonRuntime::entity_id, &*values, "EntityId"},  {&PythonRuntime::edn_list, &*values, "EdnList"},
      {&PythonRuntime::tagged, &*values, "Tagged"},       {&PythonRuntime::datetime, &*datetime_module, "datetime"},
  };
  for (const auto& l : before_utc) {
    auto a = attribute(*l.owner, l.name);
    if (!a) return raised();
    (*rt).*l.slot = std::move(*a);
  }

  // utc hangs off the timezone class, not the module, so it takes two lookups and cannot sit in
  // the table.
  auto timezone = attribute(*datetime_module, "timezone");
  if (!timezone) return raised();
  auto utc = attribute(*timezone, "utc");
  if (!utc) return raised();
  rt->utc = std::move(*utc);

  auto uuid_module = import("uuid");
  if (!uuid_module) return raised();
  auto uuid = attribute(*uuid_module, "UUID");
  if (!uuid) return raised();
  rt->uuid = std::move(*uuid);

  const Lookup after_uuid[] = {
      {&PythonRuntime::unix_millis, &*api, "_unix_millis"},
      {&PythonRuntime::tx_report_data, &*api, "_TxReportData"},
      {&PythonRuntime::datom, &*api, "Datom"},
      {&PythonRuntime::db_stats, &*api, "DbStats"},
  };
  for (const auto& l : after_uuid) {
    auto a = attribute(*l.owner, l.name);
    if (!a) return raised();
    (*rt).*l.slot = std::move(*a);
  }
  return rt;
}

PyResult<PyRef> intern(const char* text) {
  PyRef s = PyRef::steal(PyUnicode_InternFromString(text));
  if (!s) return raised();
  return s;
}

PyResult<PyRef> one_name_tuple(const char* text) {
  auto name = intern(text);
  if (!name) return raised();
  // PyTuple_Pack takes its own reference to the string, so name may drop its one on return.
  PyRef t = PyRef::steal(PyTuple_Pack(1, name->get()));
  if (!t) return raised();
  return t;
}

PyResult<std::unique_ptr<InternedNames>> make_names() {
  auto n = std::make_unique<InternedNames>();
  const std::pair<PyRef InternedNames::*, const char*> names[] = {
      {&InternedNames::value, "value"},
      {&InternedNames::items, "items"},
      {&InternedNames::tag, "tag"},
      {&InternedNames::hex, "hex"},
      {&InternedNames::fromtimestamp, "fromtimestamp"},
      {&InternedNames::replace, "replace"},
  };
  for (const auto& [slot, text] : names) {
    auto s = intern(text);
    if (!s) return raised();
    (*n).*slot = std::move(*s);
  }
  // "hex" appears in both tables: above as a bare string, here as the tuple ("hex",) around the
  // same interned string.
  const std::pair<PyRef InternedNames::*, const char*> kwnames[] = {
      {&InternedNames::kw_tz, "tz"},
      {&InternedNames::kw_microsecond, "microsecond"},
      {&InternedNames::kw_hex, "hex"},
      {&InternedNames::kw_grpc_code, "grpc_code"},
  };
  for (const auto& [slot, text] : kwnames) {
    auto t = one_name_tuple(text);
    if (!t) return raised();
    (*n).*slot = std::move(*t);
  }
  return n;
}

}  // namespace

PyResult<const PythonRuntime*> python_runtime() {
  if (g_runtime) return g_runtime;
  // The imports may release the interpreter lock, so another thread can
  // publish first; its set wins and this one is dropped.
  auto filled = fill_runtime();
  if (!filled) return raised();
  if (!g_runtime) g_runtime = filled->release();
  return g_runtime;
}

PyResult<const InternedNames*> interned_names() {
  if (g_names) return g_names;
  auto made = make_names();
  if (!made) return raised();
  // Checked again after the allocations, so a set already published is never replaced and pointers
  // handed out earlier stay valid.
  if (!g_names) g_names = made->release();
  return g_names;
}

}  // namespace zetrel::python
