/*
 * Matches a call's arguments to declared parameters in three passes, positional, keyword, then
 * missing ones, and stops at the first mismatch with TypeError set.
 */
#include "python/arguments.h"

#include <algorithm>

namespace zetrel::python {

PyResult<void> parse_arguments(const Parameters& spec, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, std::span<PyObject*> out) {
  // Null marks an unfilled slot, which both the duplicate and the missing-argument checks rely on.
  std::fill(out.begin(), out.end(), nullptr);
  // `nargs` must be the plain count, without the vectorcall offset flag.
  const auto given = static_cast<std::size_t>(nargs);
  if (given > spec.positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given", spec.function,
                 spec.positional, spec.positional == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    return raised();
  }
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];

  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    // One past the last index stands for "no such parameter".
    std::size_t slot = spec.parameters.size();
    for (std::size_t i = 0; i < spec.parameters.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(name, spec.parameters[i].name) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == spec.parameters.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.function, name);
      return raised();
    }
    // For f(a), the call f(1, a=2) fails here because position 0 already filled the slot.
    if (out[slot]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", spec.function,
                   spec.parameters[slot].name);
      return raised();
    }
    // Keyword values follow the positional ones in `args`: with two positional arguments, the
    // first keyword's value is args[2].
    out[slot] = args[nargs + k];
  }

  for (std::size_t i = 0; i < spec.parameters.size(); ++i) {
    if (out[i] || !spec.parameters[i].required) continue;
    if (i < spec.positional) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", spec.function,
                   spec.parameters[i].name, i + 1);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument '%s'", spec.function,
                   spec.parameters[i].name);
    }
    return raised();
  }
  return {};
}

}  // namespace zetrel::python
