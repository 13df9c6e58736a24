#pragma once

// Argument parsing for the module's vectorcall functions: positional and
// keyword arguments matched against a declared parameter list, with the
// interpreter's usual TypeError texts for calls that do not fit.

#include <cstddef>
#include <span>

#include "python/py_ref.h"

namespace zetrel::python {

struct Parameter {
  const char* name;
  bool required;
};

// A function's parameters in order. The first `positional` of them may be
// passed by position or by keyword; the rest are keyword-only.
struct Parameters {
  const char* function;
  std::span<const Parameter> parameters;
  std::size_t positional;
};

// Fills `out` (one slot per parameter) with borrowed references to the given
// arguments, null where an optional parameter was not given. Raises TypeError
// for too many positional arguments, an unknown or repeated keyword, or a
// missing required argument.
PyResult<void> parse_arguments(const Parameters& spec, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, std::span<PyObject*> out);

}  // namespace zetrel::python
