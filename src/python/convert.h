#pragma once

// Conversions between Python objects and Edn trees.
//
// Python to Edn tests the object against an ordered list of rules and takes
// the first that applies: None, exact bool, anything with a 64-bit integer
// index, float, str, bytes (as #bytes "hex"), then the package's value
// classes Keyword, Symbol, EntityId (#eid), EdnList, Tagged, then datetime
// (#inst millis), UUID (#uuid "hex"), dict (map), list and tuple (vector),
// set and frozenset (set); anything else is a TypeError. Edn to Python maps
// each variant back (vectors to lists, sets to frozensets, the four reserved
// tags to bytes, datetime, UUID and EntityId).
//
// All functions run with the interpreter lock held. An error is a raised
// Python exception; no conversion changes any state when it fails.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "edn/edn.h"
#include "python/py_ref.h"

namespace zetrel::python {

// The tags that carry value kinds EDN has no literal for. A Python Tagged
// may not use them: they are produced only from the dedicated types.
inline constexpr std::string_view kTagEid = "eid";
inline constexpr std::string_view kTagInst = "inst";
inline constexpr std::string_view kTagUuid = "uuid";
inline constexpr std::string_view kTagBytes = "bytes";

// Containers are converted recursively; nesting deeper than the
// interpreter's recursion limit (a container that contains itself, for
// instance) raises RecursionError.
PyResult<edn::Edn> python_to_edn(PyObject* object);
// A set or frozenset: its elements converted, sorted and made distinct.
PyResult<edn::Edn> python_set_to_edn(PyObject* set);
PyResult<PyRef> edn_to_python(const edn::Edn& value);

// Pauses the interpreter's cyclic garbage collector for its lifetime (when
// it was enabled). A large result is built from many new containers, none
// of which can be part of a cycle yet; letting each batch of allocations
// start a collection that traverses them all would cost more than building
// them. The allocations still count, so the next collection comes soon after.
class GcPause {
 public:
  GcPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

// An aware datetime in UTC with millisecond precision.
PyResult<PyRef> datetime_from_millis(std::int64_t millis);

// Two lowercase hex digits per byte, no separators.
std::string hex_encode(core::ByteSpan bytes);
// Python bytes from hex text (either case). Raises ValueError "byte value has
// odd-length hex" or "byte value contains invalid hex".
PyResult<PyRef> hex_decode(std::string_view text);

}  // namespace zetrel::python
