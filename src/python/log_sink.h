#pragma once

// Native log events, forwarded to Python's logging: an event of target
// "zetrel.segment_cache" goes to logging.getLogger("zetrel.segment_cache") at
// the matching level, its fields appended to the message as name=value and
// given to handlers as the record attribute `zetrel_fields` (a dict).

#include "python/py_ref.h"

namespace zetrel::python {

// Installs the forwarding sink in place of the default stderr sink. Events
// arriving while the interpreter exits, or in a process forked after the
// runtime started, go to stderr as before.
PyResult<void> install_log_sink();

}  // namespace zetrel::python
