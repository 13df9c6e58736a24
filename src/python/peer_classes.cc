/*
 * Turns Python calls into calls on the ffi peer and database handles, and turns what those return
 * back into Python objects. Arguments are checked and converted while the interpreter lock is
 * held, so a bad one raises at the call itself; an operation that has to wait is then handed to
 * make_awaitable together with a converter such as tx_report_result that shapes its value.
 * Connecting leads to a _PeerBackend, whose calls lead to _DbBackend objects, and a _DbBackend
 * call that reads data first derives the handle of the view it was given. The converters share two
 * process-wide type pointers, so both classes must have been created before the first handle is
 * wrapped. Failures travel as a raised Python exception plus an empty result or a null pointer.
 */
#include "python/peer_classes.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/handles.h"
#include "ffi/storage_selection.h"
#include "python/arguments.h"
#include "python/awaitable.h"
#include "python/boundary.h"
#include "python/convert.h"
#include "python/entry_point.h"
#include "python/py_keyring.h"
#include "python/python_runtime.h"

namespace zetrel::python {
namespace {

// Caps the memory tier of the segment cache when the caller names no size; a smaller cache
// capacity lowers it further, see connect_local_with.
constexpr std::uint64_t kDefaultMemoryTier = 64ull << 20;  // 64 MiB

// ---- argument extraction ----------------------------------------------------
//
// The binding layer's errors: a TypeError naming the function and the
// parameter for a value of the wrong type, and the interpreter's own
// OverflowError for integers out of range.

std::unexpected<PyErrorRaised> wrong_type(const char* function, const char* parameter, const char* expected,
                                          PyObject* given) {
  // For example, database=5 gives "connect_local() argument 'database' must be str, not int".
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", function, parameter, expected,
               Py_TYPE(given)->tp_name);
  // The unexpected value converts to a PyResult of any type, so a caller can raise and return in
  // one statement.
  return raised();
}

PyResult<std::string> utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) return raised();
  return std::string(data, static_cast<std::size_t>(size));
}

PyResult<std::string> text_arg(const char* function, const char* parameter, PyObject* value) {
  if (!PyUnicode_Check(value)) return wrong_type(function, parameter, "str", value);
  return utf8(value);
}

// A null pointer (argument omitted) and None both give an empty optional, while an empty str gives
// an optional that holds an empty string. Callers test whether the optional is engaged, so the two
// cases stay distinct.
PyResult<std::optional<std::string>> optional_text(const char* function, const char* parameter, PyObject* value) {
  if (!value || value == Py_None) return std::optional<std::string>();
  auto text = text_arg(function, parameter, value);
  if (!text) return raised();
  return std::optional<std::string>(std::move(*text));
}

// An omitted argument is false, but an explicit None is refused, unlike in the optional_ helpers.
// The test is for exact bool: 1 or "yes" raises TypeError instead of being judged by its truth
// value.
PyResult<bool> bool_arg(const char* function, const char* parameter, PyObject* value) {
  if (!value) return false;
  if (!PyBool_Check(value)) return wrong_type(function, parameter, "bool", value);
  return value == Py_True;
}

// An unsigned 64-bit integer: an int or anything with __index__; negative
// values and values past 2**64 - 1 raise OverflowError.
PyResult<std::uint64_t> u64_value(PyObject* value) {
  // PyNumber_Index refuses a float, so 3.0 raises TypeError rather than being truncated; True
  // passes and becomes 1.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return raised();
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  // The error return is 2**64 - 1, which is also a valid input, so the exception state has to be
  // asked to tell the two apart.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
  return static_cast<std::uint64_t>(n);
}

// The signed counterpart of u64_value: accepts -2**63 to 2**63 - 1 and raises OverflowError
// outside that range.
PyResult<std::int64_t> i64_value(PyObject* value) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return raised();
  const long long n = PyLong_AsLongLong(index.get());
  // -1 is both the error return and an ordinary value, hence the second test.
  if (n == -1 && PyErr_Occurred()) return raised();
  return static_cast<std::int64_t>(n);
}

// Omitted and None mean "not given"; 0 is a given value and comes back as an engaged optional.
PyResult<std::optional<std::uint64_t>> optional_u64(PyObject* value) {
  if (!value || value == Py_None) return std::optional<std::uint64_t>();
  auto n = u64_value(value);
  if (!n) return raised();
  return std::optional<std::uint64_t>(*n);
}

// The PEM text of a CA certificate: bytes-like, or a sequence of integers
// 0 to 255.
PyResult<std::optional<std::string>> optional_bytes(const char* function, const char* parameter, PyObject* value) {
  // Three steps: absent values first, then objects with a buffer (copied in one go), then a
  // sequence read item by item. An empty bytes object counts as given and yields an engaged, empty
  // string.
  if (!value || value == Py_None) return std::optional<std::string>();
  if (PyObject_CheckBuffer(value)) {
    Py_buffer view;
    if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0) return raised();
    // The copy must be made before the view is released, since view.buf is not valid afterwards.
    std::string out(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return std::optional<std::string>(std::move(out));
  }
  // A str is a sequence too, so it is named here explicitly to get the TypeError for the whole
  // argument and not one about its first character.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return wrong_type(function, parameter, "bytes", value);
  PyRef items = PyRef::steal(PySequence_Fast(value, "expected a sequence"));
  if (!items) return raised();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto byte = u64_value(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!byte) return raised();
    // u64_value has already refused negative numbers, so only the upper end is left to test: 255
    // is stored as one byte, 256 raises.
    if (*byte > 255) return raise(PyExc_OverflowError, "byte value out of range 0 to 255");
    out.push_back(static_cast<char>(*byte));
  }
  return std::optional<std::string>(std::move(out));
}

// A sequence of str; a single str is refused rather than read as characters.
PyResult<std::vector<std::string>> text_list(const char* function, const char* parameter, PyObject* value) {
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    return wrong_type(function, parameter, "a sequence of str", value);
  }
  // A list or tuple is used as it is; any other sequence is first copied into a list. Items read
  // from the result are borrowed and live as long as `items` holds them.
  PyRef items = PyRef::steal(PySequence_Fast(value, "expected a sequence"));
  if (!items) return raised();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // One item that is not a str refuses the whole argument. This also turns away bytes, whose
    // items are integers. An empty sequence passes and gives an empty vector.
    if (!PyUnicode_Check(item)) return wrong_type(function, parameter, "a sequence of str", value);
    auto text = utf8(item);
    if (!text) return raised();
    out.push_back(std::move(*text));
  }
  return out;
}

// Guards the calls to composites, which reads its argument with macros that do not check the type.
PyResult<void> require_tuple(const char* function, const char* parameter, PyObject* value) {
  if (!PyTuple_Check(value)) return wrong_type(function, parameter, "tuple", value);
  return {};
}

// Converts the items in order and stops at the first that fails, leaving its exception set.
// `tuple` must be a tuple, see require_tuple; because a tuple cannot change, its size and borrowed
// items stay valid even if converting an item runs Python code.
PyResult<std::vector<ffi::CompositeValue>> composites(PyObject* tuple) {
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  std::vector<ffi::CompositeValue> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto c = python_to_composite(PyTuple_GET_ITEM(tuple, i));
    if (!c) return raised();
    out.push_back(std::move(*c));
  }
  return out;
}

// ---- TLS options ------------------------------------------------------------

struct ConnectArgs {
  // What the connecting functions have in common. An empty `tls` means a connection without TLS;
  // an engaged one with both members empty means TLS without a custom CA or domain.
  std::string database;
  std::optional<std::string> token;
  std::optional<ffi::ClientTlsOptions> tls;
};

// Combines the three TLS arguments. Types are checked for all of them before the combination is,
// so tls_ca="x" with tls=False raises TypeError, while tls_ca=b"x" with tls=False is well typed
// and raises ValueError.
PyResult<std::optional<ffi::ClientTlsOptions>> client_tls_options(const char* function, PyObject* tls,
                                                                    PyObject* tls_ca, PyObject* tls_domain) {
  auto on = bool_arg(function, "tls", tls);
  if (!on) return raised();
  auto ca = optional_bytes(function, "tls_ca", tls_ca);
  if (!ca) return raised();
  auto domain = optional_text(function, "tls_domain", tls_domain);
  if (!domain) return raised();
  if (*on) return std::optional<ffi::ClientTlsOptions>(ffi::ClientTlsOptions{std::move(*ca), std::move(*domain)});
  // Tests presence, not content: even an empty tls_ca or tls_domain is refused when tls is off, so
  // that a custom option is never silently ignored.
  if (*ca || *domain) return raise(PyExc_ValueError, "custom TLS options require an https:// endpoint");
  return std::optional<ffi::ClientTlsOptions>();
}

// database, token, tls, tls_ca, tls_domain at slots first..first+4.
PyResult<ConnectArgs> connect_args(const char* function, PyObject* const* slots) {
  // `slots` already points at the database slot; callers pass their own array plus one, to step
  // over the endpoint argument. Their parameter tables must therefore keep these five in this
  // order.
  ConnectArgs a;
  // There is no null test for the database, so this counts on parse_arguments having refused a
  // call without that required argument.
  auto database = text_arg(function, "database", slots[0]);
  if (!database) return raised();
  a.database = std::move(*database);
  auto token = optional_text(function, "token", slots[1]);
  if (!token) return raised();
  a.token = std::move(*token);
  auto tls = client_tls_options(function, slots[2], slots[3], slots[4]);
  if (!tls) return raised();
  a.tls = std::move(*tls);
  return a;
}

// ---- result objects ---------------------------------------------------------

struct PeerObject {
  // Held in an optional so that its construction and destruction can be controlled by hand:
  // PyObject_New runs no C++ constructor and tp_free no destructor. It is engaged from
  // new_peer_object until peer_dealloc.
  PyObject_HEAD std::optional<ffi::PeerHandle> handle;
};
struct DbObject {
  // Same lifetime scheme as in PeerObject, between new_db_object and db_dealloc.
  PyObject_HEAD std::optional<ffi::DbHandle> handle;
};

// Set by peer_backend_class when the module is executed, then kept for the life of the process.
// new_peer_object passes it to PyObject_New without a test for null.
PyTypeObject* g_peer_type = nullptr;
// The same for _DbBackend, set by db_backend_class and needed by new_db_object.
PyTypeObject* g_db_type = nullptr;

// Wraps a handle in a fresh _PeerBackend. Since the class cannot be instantiated from Python,
// objects of it come from here with a live handle.
PyResult<PyRef> new_peer_object(ffi::PeerHandle handle) {
  auto* p = PyObject_New(PeerObject, g_peer_type);
  if (!p) return raised();
  // PyObject_New initialises just the object header and leaves the rest as raw memory. The
  // optional must be constructed in place; assigning to it would read an object that does not
  // exist yet.
  new (&p->handle) std::optional<ffi::PeerHandle>(std::move(handle));
  return PyRef::steal(reinterpret_cast<PyObject*>(p));
}

PyResult<PyRef> new_db_object(ffi::DbHandle handle) {
  auto* d = PyObject_New(DbObject, g_db_type);
  if (!d) return raised();
  // Placement new for the same reason as in new_peer_object.
  new (&d->handle) std::optional<ffi::DbHandle>(std::move(handle));
  return PyRef::steal(reinterpret_cast<PyObject*>(d));
}

// Dereferences the optional without a test, relying on the handle being engaged for the object's
// whole life. The reference points into `self`, so it must not outlive the caller's hold on that
// object.
const ffi::PeerHandle& peer_of(PyObject* self) { return *reinterpret_cast<PeerObject*>(self)->handle; }
const ffi::DbHandle& db_of(PyObject* self) { return *reinterpret_cast<DbObject*>(self)->handle; }

// Goes through the unsigned conversion so that values from 2**63 up stay positive: 2**63 becomes
// 9223372036854775808, not a negative int.
PyResult<PyRef> to_uint(std::uint64_t n) {
  PyRef r = PyRef::steal(PyLong_FromUnsignedLongLong(n));
  if (!r) return raised();
  return r;
}

// Adapts new_peer_object to the form make_awaitable is given here, a function taking the result by
// rvalue reference; db_result does the same for database handles.
PyResult<PyRef> peer_result(ffi::PeerHandle&& handle) { return new_peer_object(std::move(handle)); }
PyResult<PyRef> db_result(ffi::DbHandle&& handle) { return new_db_object(std::move(handle)); }

PyResult<PyRef> text_result(std::string&& text) {
  // Decodes the bytes as UTF-8; text that is not valid UTF-8 raises UnicodeDecodeError.
  PyRef r = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!r) return raised();
  return r;
}

// Results are converted straight from the tree the facade holds: it was
// built in this process and never needs the codec's second trip.
PyResult<PyRef> value_result(ffi::CompositeValue&& value) {
  // Lasts until the return, so the collector is switched back on whether the conversion succeeds
  // or raises.
  GcPause pause;
  return edn_to_python(value.edn());
}

// Calls with positional arguments only. The pointers are borrowed: callers keep their PyRefs alive
// in local variables until the call returns. The const_cast merely fits the C signature.
PyResult<PyRef> call_positional(PyObject* callable, std::initializer_list<PyObject*> args) {
  PyRef r = PyRef::steal(PyObject_Vectorcall(callable, const_cast<PyObject* const*>(args.begin()), args.size(), nullptr));
  if (!r) return raised();
  return r;
}

// Builds the DbStats object from four counters. They are passed by position, so their order here
// has to match the parameters of the Python class.
PyResult<PyRef> stats_result(ffi::DbStats&& s) {
  auto rt = python_runtime();
  if (!rt) return raised();
  auto basis = to_uint(s.basis_t);
  if (!basis) return raised();
  auto datoms = to_uint(s.datom_count);
  if (!datoms) return raised();
  auto entities = to_uint(s.entity_count);
  if (!entities) return raised();
  auto attributes = to_uint(s.attribute_count);
  if (!attributes) return raised();
  return call_positional((*rt)->db_stats.get(), {basis->get(), datoms->get(), entities->get(), attributes->get()});
}

// Builds one Datom object per row and keeps the order of the rows; no rows give an empty list. A
// failure in any row drops the partly filled list, whose unfilled slots are still null, which list
// deallocation copes with.
PyResult<PyRef> datoms_result(std::vector<ffi::Datom>&& rows) {
  auto rt = python_runtime();
  if (!rt) return raised();
  PyObject* datom_class = (*rt)->datom.get();
  // Covers the whole loop, since each row creates at least one new object while the list keeps
  // growing.
  GcPause pause;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return raised();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ffi::Datom& d = rows[i];
    auto e = to_uint(d.e);
    if (!e) return raised();
    auto a = to_uint(d.a);
    if (!a) return raised();
    auto v = edn_to_python(d.v.edn());
    if (!v) return raised();
    auto tx = to_uint(d.tx);
    if (!tx) return raised();
    // Py_True and Py_False are passed as borrowed pointers, which is enough because the callee
    // takes its own references to what it keeps.
    auto datom = call_positional(datom_class, {e->get(), a->get(), v->get(), tx->get(), d.added ? Py_True : Py_False});
    if (!datom) return raised();
    // PyList_SET_ITEM takes over the reference, hence release(): without it the PyRef would drop
    // the same reference a second time.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), datom->release());
  }
  return list;
}

// (basis_before, basis_t, tx_instant, datoms, db_after, (next t, next position)).
PyResult<PyRef> feed_report_result(ffi::FeedReport&& report) {
  // The two large members are moved out of the report first; the numbers used further down are
  // plain values and stay readable.
  auto datoms = datoms_result(std::move(report.datoms));
  if (!datoms) return raised();
  auto db_after = new_db_object(std::move(report.db_after));
  if (!db_after) return raised();
  auto instant = datetime_from_millis(report.tx_instant);
  if (!instant) return raised();
  // "K" reads an unsigned long long from the variable arguments, where nothing converts them, so
  // the casts must give exactly that type. The pair has the same form as peer_feed_start's result
  // and can be passed to _next_transaction as t and position.
  PyRef cursor = PyRef::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(report.next.basis_t),
                                            static_cast<unsigned long long>(report.next.position)));
  if (!cursor) return raised();
  // "O" adds a reference of its own for the tuple, so the PyRefs can go on to release theirs as
  // usual.
  PyRef out = PyRef::steal(Py_BuildValue("(KKOOOO)", static_cast<unsigned long long>(report.basis_before),
                                         static_cast<unsigned long long>(report.basis_t), instant->get(),
                                         datoms->get(), db_after->get(), cursor.get()));
  if (!out) return raised();
  return out;
}

// Builds the object for a finished transaction: basis before and after, instant, tempids and the
// resulting database value. They go to the Python class by position, so this order has to match
// its parameters.
PyResult<PyRef> tx_report_result(ffi::TxReport&& report) {
  auto rt = python_runtime();
  if (!rt) return raised();
  auto db_after = new_db_object(std::move(report.db_after));
  if (!db_after) return raised();
  auto instant = datetime_from_millis(report.tx_instant);
  if (!instant) return raised();
  PyRef tempids = PyRef::steal(PyDict_New());
  if (!tempids) return raised();
  // The map is ordered by text already, so the dict's insertion order is too.
  for (const auto& [name, id] : report.tempids) {
    // text_result takes an rvalue, and the map's key is const, so a copy is made for it.
    auto key = text_result(std::string(name));
    if (!key) return raised();
    auto value = to_uint(id.value());
    if (!value) return raised();
    // PyDict_SetItem does not take over references, in contrast to PyList_SET_ITEM, so key and
    // value are kept in their PyRefs.
    if (PyDict_SetItem(tempids.get(), key->get(), value->get()) < 0) return raised();
  }
  auto before = to_uint(report.basis_before);
  if (!before) return raised();
  auto basis = to_uint(report.basis_t);
  if (!basis) return raised();
  return call_positional((*rt)->tx_report_data.get(),
                         {before->get(), basis->get(), instant->get(), tempids.get(), db_after->get()});
}

// ---- views ------------------------------------------------------------------

PyResult<ffi::DbHandle> db_for_view(const ffi::DbHandle& handle, PyObject* view) {
  // Maps a Python view, which can be any object with `kind` and `value` attributes, to a handle
  // for that view. The base handle stays as it is, so one _DbBackend can serve calls with
  // different views.
  PyRef kind_object = PyRef::steal(PyObject_GetAttrString(view, "kind"));
  if (!kind_object) return raised();
  if (!PyUnicode_Check(kind_object.get())) {
    PyErr_Format(PyExc_TypeError, "database view kind must be str, not %s", Py_TYPE(kind_object.get())->tp_name);
    return raised();
  }
  // Read before the kind is looked at, so the attribute has to exist even for "current" and
  // "history", which do not use it.
  PyRef value = PyRef::steal(PyObject_GetAttrString(view, "value"));
  if (!value) return raised();
  auto kind = utf8(kind_object.get());
  if (!kind) return raised();

  // An expected needs some value from the start, so it begins as a copy of the handle; every
  // branch that gets as far as the test after the chain has replaced it.
  std::expected<ffi::DbHandle, ffi::FfiError> derived = handle;
  if (*kind == "current") {
    return handle;
  } else if (*kind == "history") {
    derived = handle.history();
  } else if (*kind == "as_of" || *kind == "since") {
    // Transaction points are unsigned: a negative value raises OverflowError here instead of
    // reaching the handle as a huge number.
    auto t = u64_value(value.get());
    if (!t) return raised();
    derived = *kind == "as_of" ? handle.as_of(*t) : handle.since(*t);
  } else if (*kind == "as_of_instant" || *kind == "since_instant") {
    // Signed, in contrast to the transaction points above, so that instants before the epoch,
    // which are negative, can be named too.
    auto ms = i64_value(value.get());
    if (!ms) return raised();
    derived = *kind == "as_of_instant" ? handle.as_of_instant(*ms) : handle.since_instant(*ms);
  } else {
    PyErr_Format(PyExc_ValueError, "unknown database view: %s", kind->c_str());
    return raised();
  }
  if (!derived) return raise_ffi_error(std::move(derived.error()));
  return std::move(*derived);
}

// Accepts the index name as a str or as an object whose `value` attribute is a str, such as a
// member of a string-valued enum. Matching is exact: "eavt" is found, "EAVT" raises ValueError.
PyResult<core::IndexOrder> index_arg(PyObject* index) {
  PyRef text_object;
  if (PyUnicode_Check(index)) {
    text_object = PyRef::borrow(index);
  } else {
    text_object = PyRef::steal(PyObject_GetAttrString(index, "value"));
    if (!text_object) return raised();
    if (!PyUnicode_Check(text_object.get())) return wrong_type("datoms", "index", "str", text_object.get());
  }
  auto text = utf8(text_object.get());
  if (!text) return raised();
  static constexpr std::pair<std::string_view, core::IndexOrder> kIndexes[] = {
      {"eavt", core::IndexOrder::Eavt},
      {"aevt", core::IndexOrder::Aevt},
      {"avet", core::IndexOrder::Avet},
      {"vaet", core::IndexOrder::Vaet},
  };
  // A linear search is enough for these few names. Falling out of the loop means that no name
  // matched.
  for (const auto& [name, order] : kIndexes) {
    if (*text == name) return order;
  }
  PyErr_Format(PyExc_ValueError, "unknown datom index: %s", text->c_str());
  return raised();
}

// ---- module functions -------------------------------------------------------

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The detour through void (*)() is the usual way to cast between unrelated function types without
// a compiler warning. The interpreter picks the real signature from the method flags, so a
// function passed here must be registered with METH_FASTCALL | METH_KEYWORDS.
PyCFunction as_cfunction(FastCall f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

// connect_local's parameters, after `first` leading ones.
constexpr Parameter kConnectLocalParameters[] = {
    {"endpoints", true},       {"database", true},
    {"token", false},          {"tls", false},
    {"tls_ca", false},         {"tls_domain", false},
    {"direct_storage", false}, {"segment_cache_directory", false},
    {"segment_cache_capacity_bytes", false}, {"segment_cache_memory_bytes", false},
};

// connect_local from its ten argument slots, with an optional key source.
PyObject* connect_local_with(const char* kName, PyObject* const* slots, std::shared_ptr<const db::Keyring> keys) {
  // The slots follow kConnectLocalParameters: 0 endpoints, 1 to 5 the common connection arguments,
  // 6 direct_storage, 7 to 9 the segment cache. An omitted optional argument is a null slot, and
  // null `keys` means no key source. On failure this returns null with the exception set.
  auto endpoints = text_list(kName, "endpoints", slots[0]);
  if (!endpoints) return nullptr;
  auto common = connect_args(kName, slots + 1);
  if (!common) return nullptr;
  auto direct = bool_arg(kName, "direct_storage", slots[6]);
  if (!direct) return nullptr;
  std::optional<std::string> directory;
  if (slots[7] && slots[7] != Py_None) {
    // Accepts a str or any path object such as pathlib.Path. PyOS_FSPath may also return bytes,
    // which the test below refuses.
    PyRef path = PyRef::steal(PyOS_FSPath(slots[7]));
    if (!path) return nullptr;
    if (!PyUnicode_Check(path.get())) {
      // Called for the exception it sets; its return value is of no use in a function that returns
      // a pointer. It reports the type of the object the caller passed, not of the path derived
      // from it.
      wrong_type(kName, "segment_cache_directory", "str", slots[7]);
      return nullptr;
    }
    auto text = utf8(path.get());
    if (!text) return nullptr;
    directory = std::move(*text);
  }
  auto capacity = optional_u64(slots[8]);
  if (!capacity) return nullptr;
  auto memory = optional_u64(slots[9]);
  if (!memory) return nullptr;

  std::optional<ffi::SegmentCacheOptions> cache;
  if (!directory) {
    // Both tests ask whether a value was given, not whether it is nonzero, so a capacity of 0
    // without a directory is refused as well.
    if (*capacity || *memory) {
      PyErr_SetString(PyExc_ValueError, "segment cache requires both a directory and capacity");
      return nullptr;
    }
  } else {
    if (!*capacity) {
      PyErr_SetString(PyExc_ValueError, "segment cache requires both a directory and capacity");
      return nullptr;
    }
    // Without an explicit size the memory tier is the smaller of the capacity and 64 MiB: a 10 MiB
    // capacity gives 10 MiB, a 1 GiB capacity gives 64 MiB. An explicit size is passed on
    // unchanged and not compared with the capacity.
    const std::uint64_t memory_bytes = memory->value_or(std::min(**capacity, kDefaultMemoryTier));
    // Checked last, so a directory without a capacity is reported as that even when direct_storage
    // is off too.
    if (!*direct) {
      PyErr_SetString(PyExc_ValueError, "segment cache requires direct_storage=True");
      return nullptr;
    }
    cache = ffi::SegmentCacheOptions{*directory, **capacity, memory_bytes};
  }

  ffi::LocalConnectOptions options{std::move(*endpoints), std::move(common->database), std::move(common->token),
                                   std::move(common->tls), *direct, std::move(cache), std::move(keys)};
  return make_awaitable<ffi::PeerHandle>(ffi::PeerHandle::connect_local(std::move(options)), peer_result);
}

PyObject* connect_local(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_point([&]() -> PyObject* {
    // The 1 agrees with the docstring's signature, where endpoints alone stands before the star;
    // the rest are given by keyword.
    static constexpr Parameters kSpec{"connect_local", kConnectLocalParameters, 1};
    // Not initialised here: the code relies on parse_arguments to write all ten slots, with null
    // for an omitted argument, because the helpers read them unconditionally.
    PyObject* slots[10];
    if (!parse_arguments(kSpec, args, nargs, kwnames, slots)) return nullptr;
    return connect_local_with("connect_local", slots, nullptr);
  });
}

// connect_local with a key source in front: the package's way to give a
// local peer its keys without changing connect_local itself.
PyObject* connect_local_keyed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_point([&]() -> PyObject* {
    static constexpr const char* kName = "_connect_local_keyed";
    // After the keyring this must repeat kConnectLocalParameters entry by entry, since
    // connect_local_with finds its arguments by slot number alone.
    static constexpr Parameter kParameters[] = {
        {"keyring", true},
        {"endpoints", true},       {"database", true},
        {"token", false},          {"tls", false},
        {"tls_ca", false},         {"tls_domain", false},
        {"direct_storage", false}, {"segment_cache_directory", false},
        {"segment_cache_capacity_bytes", false}, {"segment_cache_memory_bytes", false},
    };
    static constexpr Parameters kSpec{kName, kParameters, 2};
    PyObject* slots[11];
    if (!parse_arguments(kSpec, args, nargs, kwnames, slots)) return nullptr;
    // The keyring is converted first, so a bad one is reported before any problem with the other
    // arguments.
    auto keys = key_source_from(slots[0]);
    if (!keys) return nullptr;
    // Skipping the keyring's slot makes endpoints slot 0 again, as connect_local_with expects. The
    // name is passed on so that errors mention this function and not connect_local.
    return connect_local_with(kName, slots + 1, std::move(*keys));
  });
}

// Takes a single endpoint as a str where connect_local takes a sequence of them; the other five
// arguments go through the same connect_args.
PyObject* connect_remote(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_point([&]() -> PyObject* {
    static constexpr const char* kName = "connect_remote";
    static constexpr Parameter kParameters[] = {
        {"endpoint", true}, {"database", true}, {"token", false}, {"tls", false}, {"tls_ca", false}, {"tls_domain", false},
    };
    static constexpr Parameters kSpec{kName, kParameters, 1};
    PyObject* slots[6];
    if (!parse_arguments(kSpec, args, nargs, kwnames, slots)) return nullptr;
    auto endpoint = text_arg(kName, "endpoint", slots[0]);
    if (!endpoint) return nullptr;
    auto common = connect_args(kName, slots + 1);
    if (!common) return nullptr;
    return make_awaitable<ffi::PeerHandle>(
        ffi::PeerHandle::connect_remote(std::move(*endpoint), std::move(common->database), std::move(common->token),
                                        std::move(common->tls)),
        peer_result);
  });
}

// Takes the connection arguments of connect_local without its storage options, and leads to a str
// instead of a peer, hence text_result as the converter.
PyObject* discover_storage_backend(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_point([&]() -> PyObject* {
    static constexpr const char* kName = "_discover_storage_backend";
    static constexpr Parameter kParameters[] = {
        {"endpoints", true}, {"database", true}, {"token", false}, {"tls", false}, {"tls_ca", false}, {"tls_domain", false},
    };
    static constexpr Parameters kSpec{kName, kParameters, 1};
    PyObject* slots[6];
    if (!parse_arguments(kSpec, args, nargs, kwnames, slots)) return nullptr;
    auto endpoints = text_list(kName, "endpoints", slots[0]);
    if (!endpoints) return nullptr;
    auto common = connect_args(kName, slots + 1);
    if (!common) return nullptr;
    ffi::StorageDiscovery discovery{std::move(*endpoints), std::move(common->database), std::move(common->token),
                                    std::move(common->tls)};
    return make_awaitable<std::string>(ffi::discover_storage_backend(std::move(discovery)), text_result);
  });
}

// The docstring's first part, up to the two dashes, is what inspect.signature shows; it has to be
// kept in step with kConnectLocalParameters and the positional count by hand.
PyMethodDef kConnectLocalDef = {
    "connect_local",
    as_cfunction(connect_local),
    METH_FASTCALL | METH_KEYWORDS,
    "connect_local(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None, "
    "direct_storage=False, segment_cache_directory=None, segment_cache_capacity_bytes=None, "
    "segment_cache_memory_bytes=None)\n--\n\n"
    "Connects a local peer to the transactors at `endpoints` (tried in order) and\n"
    "returns an awaitable of a _PeerBackend. With direct_storage the peer starts\n"
    "from the snapshot published in the database's storage, read through a\n"
    "segment cache in segment_cache_directory when one is given.",
};

PyMethodDef kConnectLocalKeyedDef = {
    "_connect_local_keyed",
    as_cfunction(connect_local_keyed),
    METH_FASTCALL | METH_KEYWORDS,
    "_connect_local_keyed(keyring, endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None, "
    "direct_storage=False, segment_cache_directory=None, segment_cache_capacity_bytes=None, "
    "segment_cache_memory_bytes=None)\n--\n\n"
    "connect_local with a keyring for protected attributes and encrypted storage.",
};

PyMethodDef kConnectRemoteDef = {
    "connect_remote",
    as_cfunction(connect_remote),
    METH_FASTCALL | METH_KEYWORDS,
    "connect_remote(endpoint, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)\n--\n\n"
    "Connects to a peer server and returns an awaitable of a _PeerBackend that\n"
    "forwards every call to it.",
};

PyMethodDef kDiscoverDef = {
    "_discover_storage_backend",
    as_cfunction(discover_storage_backend),
    METH_FASTCALL | METH_KEYWORDS,
    "_discover_storage_backend(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)\n--\n\n"
    "Asks the transactors where the database's storage lives; an awaitable of\n"
    "the backend's name.",
};

// ---- _PeerBackend -----------------------------------------------------------

PyObject* peer_db(PyObject* self, PyObject*) {
  return entry_point([&]() -> PyObject* {
    // The flag is the one difference from peer_sync, which passes true to get a value at least as
    // recent as the transactor's basis.
    return make_awaitable<ffi::DbHandle>(peer_of(self).db(false), db_result);
  });
}

// Returns the database object directly instead of an awaitable, so it can be called from code that
// has no event loop.
PyObject* peer_db_now(PyObject* self, PyObject*) {
  return entry_point([&]() -> PyObject* {
    // The runtime check is made only in a process forked after the runtime started; elsewhere the
    // first test already ends it. Returning null counts on check_runtime_usable having set the
    // exception.
    if (forked_after_runtime() && !check_runtime_usable()) return nullptr;
    auto db = peer_of(self).db_now();
    if (!db) {
      // Called for the Python exception it sets; the function itself signals failure with the null
      // pointer.
      raise_ffi_error(std::move(db.error()));
      return nullptr;
    }
    auto object = new_db_object(std::move(*db));
    return object ? object->release() : nullptr;
  });
}

// Answers at once with the pair (t, position) that _next_transaction accepts. A reader of the feed
// starts with this pair and afterwards passes on the cursor found as the last item of each report.
PyObject* peer_feed_start(PyObject* self, PyObject*) {
  return entry_point([&]() -> PyObject* {
    auto cursor = peer_of(self).feed_start();
    if (!cursor) {
      raise_ffi_error(std::move(cursor.error()));
      return nullptr;
    }
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(cursor->basis_t),
                         static_cast<unsigned long long>(cursor->position));
  });
}

PyObject* peer_next_transaction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_point([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"t", true}, {"position", true}};
    static constexpr Parameters kSpec{"_next_transaction", kParameters, 2};
    PyObject* slots[2];
    if (!parse_arguments(kSpec, args, nargs, kwnames, slots)) return nullptr;
    auto t = u64_value(slots[0]);
    if (!t) return nullptr;
    auto position = u64_value(slots[1]);
    if (!position) return nullptr;
    // The peer keeps no position for the caller: the cursor is passed in full each time, so
    // repeating a call with the same pair names the same place in the feed.
    return make_awaitable<ffi::FeedReport>(peer_of(self).next_transaction(client::FeedCursor{*t, *position}),
                                           feed_report_result);
  });
}

PyObject* peer_sync(PyObject* self, PyObject*) {
  return entry_point([&]() -> PyObject* {
    return make_awaitable<ffi::DbHandle>(peer_of(self).db(true), db_result);
  });
}

PyObject* peer_transact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_point([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"tx_data", true}};
    static constexpr Parameters kSpec{"transact", kParameters, 1};
    PyObject* tx_data = nullptr;
    if (!parse_arguments(kSpec, args, nargs, kwnames, {&tx_data, 1})) return nullptr;
    // The whole transaction is converted before anything is submitted, so data that cannot be
    // converted raises here and the transactor never sees it.
    auto composite = python_to_composite(tx_data);
    if (!composite) return nullptr;
    return make_awaitable<ffi::TxReport>(peer_of(self).transact(std::move(*composite)), tx_report_result);
  });
}

PyObject* peer_close(PyObject* self, PyObject*) {
  return entry_point([&]() -> PyObject* {
    // Made before the peer is closed: if creating the awaitable fails, the call raises and the
    // peer is still open.
    PyObject* done = resolved_awaitable(PyRef::borrow(Py_None));
    if (!done) return nullptr;
    // Dropping the last reference to a local peer frees its database value,
    // which can take a while: not with the interpreter lock held.
    const ffi::PeerHandle& handle = peer_of(self);
    // The two macros open and close a block in which no Python object may be touched. The handle
    // reference was therefore taken beforehand, and `done` is returned only after the lock is held
    // again.
    Py_BEGIN_ALLOW_THREADS handle.close();
    Py_END_ALLOW_THREADS return done;
  });
}

PyObject* peer_database_name(PyObject* self, void*) {
  return entry_point([&]() -> PyObject* {
    auto r = text_result(std::string(peer_of(self).database_name()));
    return r ? r->release() : nullptr;
  });
}

// Runs when the last reference to a _PeerBackend goes. It has to undo by hand what new_peer_object
// did: destroy the handle, free the memory, then give back the reference to the class.
void peer_dealloc(PyObject* self) {
  auto* p = reinterpret_cast<PeerObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // In a forked child the runtime's threads are gone and its locks may be
  // held forever: the handle is left alone there.
  if (!forked_after_runtime()) {
    // Moved into a local variable so that the possibly slow release happens without the
    // interpreter lock. The moved-from optional in the object still has to be destroyed, which is
    // done once the lock is back.
    std::optional<ffi::PeerHandle> handle = std::move(p->handle);
    Py_BEGIN_ALLOW_THREADS handle.reset();
    Py_END_ALLOW_THREADS p->handle.~optional();
  }
  // The class was read from the object at the top because the object is gone after this line.
  // Instances of a heap type own a reference to their class, so it is given back last; without
  // that the class's reference count would grow with each peer.
  type->tp_free(self);
  Py_DECREF(type);
}

// "$self" in a text signature marks the bound first parameter, which inspect.signature leaves out.
// Functions taking no arguments already have the PyCFunction signature and need no cast. The
// all-null entry ends the table.
PyMethodDef kPeerMethods[] = {
    {"db", peer_db, METH_NOARGS,
     "db($self)\n--\n\nAn awaitable of the peer's latest database value (a _DbBackend)."},
    {"sync", peer_sync, METH_NOARGS,
     "sync($self)\n--\n\nAn awaitable of a database value at least as recent as the transactor's basis."},
    {"transact", as_cfunction(peer_transact), METH_FASTCALL | METH_KEYWORDS,
     "transact($self, tx_data)\n--\n\nSubmits a vector of transaction forms; an awaitable of the report."},
    {"_db_now", peer_db_now, METH_NOARGS,
     "_db_now($self)\n--\n\nThe peer's latest database value (a _DbBackend), at once: it never waits."},
    {"_feed_start", peer_feed_start, METH_NOARGS,
     "_feed_start($self)\n--\n\nThe change feed's cursor after the latest applied transaction: (t, position)."},
    {"_next_transaction", as_cfunction(peer_next_transaction), METH_FASTCALL | METH_KEYWORDS,
     "_next_transaction($self, t, position)\n--\n\n"
     "An awaitable of the transaction after the cursor, once the peer has applied it:\n"
     "(basis_before, basis_t, tx_instant, datoms, db_after, next cursor)."},
    {"close", peer_close, METH_NOARGS,
     "close($self)\n--\n\nCloses the peer and every database value derived from it; an awaitable of None."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kPeerGetSet[] = {
    {"database_name", peer_database_name, nullptr, "The database's name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kPeerSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(peer_dealloc)},
    {Py_tp_methods, kPeerMethods},
    {Py_tp_getset, kPeerGetSet},
    {Py_tp_doc, const_cast<char*>("A peer: where database values come from and transactions go.")},
    {0, nullptr},
};

// Instantiation from Python is disallowed because an object made that way would have a handle that
// was never constructed, which peer_of would then dereference. Py_TPFLAGS_BASETYPE is absent, so
// the class cannot be subclassed either.
PyType_Spec kPeerSpec = {
    "zetrel._zetrel._PeerBackend",
    sizeof(PeerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kPeerSlots,
};

// ---- _DbBackend -------------------------------------------------------------

// The arguments query, explain and profile share: the view, the query, the
// tuple of inputs and the optional fuel; `start` makes the call from the
// view's handle and the converted arguments.
template <class Start>
PyObject* query_call(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Start start) {
  // Checks run from cheap to costly: the view, the type of `args` and the fuel come before the
  // query and its inputs are converted. When several arguments are wrong, this order decides which
  // error is raised.
  return entry_point([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"view", true}, {"query", true}, {"args", true}, {"fuel", false}};
    // Not static like the parameter table, because the name differs from call to call.
    const Parameters spec{name, kParameters, 4};
    PyObject* slots[4];
    if (!parse_arguments(spec, args, nargs, kwnames, slots)) return nullptr;
    auto db = db_for_view(db_of(self), slots[0]);
    if (!db) return nullptr;
    // Has to come before composites, which reads the tuple without checking its type; a list of
    // inputs is refused here.
    if (!require_tuple(name, "args", slots[2])) return nullptr;
    auto fuel = optional_u64(slots[3]);
    if (!fuel) return nullptr;
    auto query = python_to_composite(slots[1]);
    if (!query) return nullptr;
    auto inputs = composites(slots[2]);
    if (!inputs) return nullptr;
    // `start` gets the handle by reference and uses it during this call; the query and inputs are
    // moved into it. An omitted fuel or None arrives as an empty optional.
    return make_awaitable<ffi::CompositeValue>(start(*db, std::move(*query), std::move(*inputs), *fuel),
                                               value_result);
  });
}

PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return query_call("query", self, args, nargs, kwnames, [](const auto& db, auto query, auto inputs, auto fuel) {
    return db.query(std::move(query), std::move(inputs), fuel);
  });
}

// explain and profile: the plain data of client::DbBackend::insight.
PyObject* db_insight(client::Insight kind, const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  // `kind` is captured by value and is all that separates explain from profile; argument handling
  // and the conversion of the result are those of query.
  return query_call(name, self, args, nargs, kwnames, [kind](const auto& db, auto query, auto inputs, auto fuel) {
    return db.insight(kind, std::move(query), std::move(inputs), fuel);
  });
}

PyObject* db_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return db_insight(client::Insight::Explain, "explain", self, args, nargs, kwnames);
}

PyObject* db_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return db_insight(client::Insight::Profile, "profile", self, args, nargs, kwnames);
}

PyObject* db_pull(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_point([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"view", true}, {"pattern", true}, {"entity", true}};
    static constexpr Parameters kSpec{"pull", kParameters, 3};
    PyObject* slots[3];
    if (!parse_arguments(kSpec, args, nargs, kwnames, slots)) return nullptr;
    auto db = db_for_view(db_of(self), slots[0]);
    if (!db) return nullptr;
    auto pattern = python_to_composite(slots[1]);
    if (!pattern) return nullptr;
    // The entity goes through the general conversion, so no particular type is demanded of it at
    // this point.
    auto entity = python_to_composite(slots[2]);
    if (!entity) return nullptr;
    return make_awaitable<ffi::CompositeValue>(db->pull(std::move(*pattern), std::move(*entity)), value_result);
  });
}

PyObject* db_datoms(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_point([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"view", true}, {"index", true}, {"components", true}, {"limit", true}};
    static constexpr Parameters kSpec{"datoms", kParameters, 4};
    PyObject* slots[4];
    if (!parse_arguments(kSpec, args, nargs, kwnames, slots)) return nullptr;
    auto db = db_for_view(db_of(self), slots[0]);
    if (!db) return nullptr;
    auto index = index_arg(slots[1]);
    if (!index) return nullptr;
    // As in query_call, the tuple test must precede composites.
    if (!require_tuple("datoms", "components", slots[2])) return nullptr;
    // The limit is required and None is refused with TypeError; to ask for all datoms a caller
    // passes 0, which is handed on as it is.
    auto limit = u64_value(slots[3]);
    if (!limit) return nullptr;
    auto components = composites(slots[2]);
    if (!components) return nullptr;
    return make_awaitable<std::vector<ffi::Datom>>(db->datoms(*index, std::move(*components), *limit), datoms_result);
  });
}

// Takes just the view: the counters describe the derived handle, not necessarily the latest state
// of the database.
PyObject* db_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_point([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"view", true}};
    static constexpr Parameters kSpec{"stats", kParameters, 1};
    PyObject* view = nullptr;
    if (!parse_arguments(kSpec, args, nargs, kwnames, {&view, 1})) return nullptr;
    auto db = db_for_view(db_of(self), view);
    if (!db) return nullptr;
    return make_awaitable<ffi::DbStats>(db->stats(), stats_result);
  });
}

PyObject* db_database_name(PyObject* self, void*) {
  return entry_point([&]() -> PyObject* {
    // The name is copied into a temporary string because text_result takes an rvalue.
    auto r = text_result(std::string(db_of(self).database_name()));
    return r ? r->release() : nullptr;
  });
}

void db_dealloc(PyObject* self) {
  auto* d = reinterpret_cast<DbObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // In a forked child the handle is left undestroyed, for the reason given in peer_dealloc, though
  // the object's own memory is still freed. Elsewhere it is destroyed with the interpreter lock
  // held, without the detour peer_dealloc makes.
  if (!forked_after_runtime()) d->handle.~optional();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef kDbMethods[] = {
    {"query", as_cfunction(db_query), METH_FASTCALL | METH_KEYWORDS,
     "query($self, view, query, args, fuel=None)\n--\n\n"
     "Runs a query on the view with a tuple of inputs; an awaitable of the result."},
    {"explain", as_cfunction(db_explain), METH_FASTCALL | METH_KEYWORDS,
     "explain($self, view, query, args, fuel=None)\n--\n\n"
     "An awaitable of the query's plan as plain data; reads only statistics."},
    {"profile", as_cfunction(db_profile), METH_FASTCALL | METH_KEYWORDS,
     "profile($self, view, query, args, fuel=None)\n--\n\n"
     "Runs the query measuring each clause; an awaitable of the profile and :result."},
    {"pull", as_cfunction(db_pull), METH_FASTCALL | METH_KEYWORDS,
     "pull($self, view, pattern, entity)\n--\n\nAn awaitable of the entity's tree as the pattern selects it."},
    {"datoms", as_cfunction(db_datoms), METH_FASTCALL | METH_KEYWORDS,
     "datoms($self, view, index, components, limit)\n--\n\n"
     "An awaitable of the list of datoms of an index that start with the components\n"
     "(limit 0: all of them)."},
    {"stats", as_cfunction(db_stats), METH_FASTCALL | METH_KEYWORDS,
     "stats($self, view)\n--\n\nAn awaitable of the view's statistics (DbStats)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kDbGetSet[] = {
    {"database_name", db_database_name, nullptr, "The database's name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kDbSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
    {Py_tp_methods, kDbMethods},
    {Py_tp_getset, kDbGetSet},
    {Py_tp_doc, const_cast<char*>("A database value of a peer; views are chosen per call.")},
    {0, nullptr},
};

// Instantiation is ruled out for the same reason as in kPeerSpec: db_of relies on a constructed
// handle.
PyType_Spec kDbSpec = {
    "zetrel._zetrel._DbBackend",
    sizeof(DbObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kDbSlots,
};

// Creates the class on the first call and returns the same one afterwards, so executing the module
// again does not make a second class that existing instances would not belong to. `slot` is a
// reference to g_peer_type or g_db_type and keeps the reference from PyType_FromSpec for good;
// after a failure it stays null and a later call tries again.
PyResult<PyRef> class_object(PyTypeObject*& slot, PyType_Spec& spec) {
  if (!slot) {
    slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!slot) return raised();
  }
  return PyRef::borrow(reinterpret_cast<PyObject*>(slot));
}

}  // namespace

// The make_ functions and the two class functions share one signature so that the module's member
// table can hold them side by side.
PyResult<PyRef> make_connect_remote(PyObject* module) { return module_function(module, &kConnectRemoteDef); }
PyResult<PyRef> make_connect_local(PyObject* module) { return module_function(module, &kConnectLocalDef); }
PyResult<PyRef> make_discover_storage_backend(PyObject* module) { return module_function(module, &kDiscoverDef); }
PyResult<PyRef> make_connect_local_keyed(PyObject* module) { return module_function(module, &kConnectLocalKeyedDef); }
// Ignores the module argument. Registering this member is also what sets g_peer_type, so it has to
// happen before a connection's result is converted.
PyResult<PyRef> peer_backend_class(PyObject*) { return class_object(g_peer_type, kPeerSpec); }
// Likewise sets g_db_type, which db, sync and both kinds of transaction report need for their
// database values.
PyResult<PyRef> db_backend_class(PyObject*) { return class_object(g_db_type, kDbSpec); }

}  // namespace zetrel::python
