#pragma once

// The module's EDN text functions, which zetrel.edn wraps:
//
//   _edn_loads(text)   EDN text to Python values: read_edn, then
//                      edn_to_python. A text that does not read raises
//                      zetrel.edn.EdnError(reason, line, column).
//   _edn_dumps(value)  Python values to EDN text: python_to_edn, then
//                      write_edn. Conversion errors are raised unchanged; a
//                      tree without a text form raises ValueError with the
//                      writer's reason.

#include "python/py_ref.h"

namespace zetrel::python {

// Module functions, bound to `module`.
PyResult<PyRef> make_edn_loads(PyObject* module);
PyResult<PyRef> make_edn_dumps(PyObject* module);

}  // namespace zetrel::python
