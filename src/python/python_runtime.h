#pragma once

// The Python classes and functions the conversions create or test against,
// looked up once per process on first use and kept for its life.

#include "python/py_ref.h"

namespace zetrel::python {

// Twelve strong references, in the order in which they are looked up.
struct PythonRuntime {
  PyRef keyword;         // zetrel.values.Keyword
  PyRef symbol;          // zetrel.values.Symbol
  PyRef entity_id;       // zetrel.values.EntityId
  PyRef edn_list;        // zetrel.values.EdnList
  PyRef tagged;          // zetrel.values.Tagged
  PyRef datetime;        // datetime.datetime
  PyRef utc;             // datetime.timezone.utc
  PyRef uuid;            // uuid.UUID
  PyRef unix_millis;     // zetrel._api._unix_millis
  PyRef tx_report_data;  // zetrel._api._TxReportData
  PyRef datom;           // zetrel._api.Datom
  PyRef db_stats;        // zetrel._api.DbStats
};

// The process-wide cache, filled on the first call. If an import or attribute
// lookup fails, that error is raised, nothing is kept, and the next call tries
// again. Callers that raced through a first fill all end up with the one set
// that was published first. The cache is never emptied (its references are
// deliberately never released, so that nothing is dropped after the
// interpreter has shut down).
PyResult<const PythonRuntime*> python_runtime();

// Interned texts the conversions use as attribute names and keyword-argument
// names, so that lookups hash once and compare by identity.
struct InternedNames {
  PyRef value;          // "value"
  PyRef items;          // "items"
  PyRef tag;            // "tag"
  PyRef hex;            // "hex"
  PyRef fromtimestamp;  // "fromtimestamp"
  PyRef replace;        // "replace"
  PyRef kw_tz;          // ("tz",)
  PyRef kw_microsecond; // ("microsecond",)
  PyRef kw_hex;         // ("hex",)
  PyRef kw_grpc_code;   // ("grpc_code",)
};

// Made on first use and kept for the life of the process; a failure (out of
// memory) raises and leaves nothing behind.
PyResult<const InternedNames*> interned_names();

}  // namespace zetrel::python
