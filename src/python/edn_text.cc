#include "python/edn_text.h"

#include <string>
#include <string_view>

#include "edn/edn_reader.h"
#include "edn/edn_writer.h"
#include "python/arguments.h"
#include "python/convert.h"
#include "python/entry_point.h"

namespace zetrel::python {
namespace {

// Texts at least this long are read without the interpreter lock, so that
// other threads run meanwhile; shorter ones are read before a thread switch
// would pay off.
constexpr Py_ssize_t kReadUnlockedBytes = 64 * 1024;

// Releases the interpreter lock for its lifetime; the lock is taken back
// whichever way the scope is left, an exception included.
class LockReleased {
 public:
  LockReleased() noexcept : state_(PyEval_SaveThread()) {}
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;
  ~LockReleased() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Raises zetrel.edn.EdnError(reason, line, column), or the failure to make it.
std::unexpected<PyErrorRaised> raise_read_error(const edn::ReadError& error) {
  PyRef module = PyRef::steal(PyImport_ImportModule("zetrel.edn"));
  if (!module) return raised();
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), "EdnError"));
  if (!cls) return raised();
  PyRef exception = PyRef::steal(PyObject_CallFunction(cls.get(), "s#nn", error.reason.data(),
                                                       static_cast<Py_ssize_t>(error.reason.size()),
                                                       static_cast<Py_ssize_t>(error.line),
                                                       static_cast<Py_ssize_t>(error.column)));
  if (!exception) return raised();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return raised();
}

PyResult<PyRef> loads(PyObject* text) {
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "EDN text must be str, not %s", Py_TYPE(text)->tp_name);
    return raised();
  }
  Py_ssize_t size = 0;
  // The UTF-8 form is cached in the str object, which the caller keeps alive
  // and nobody can change, so it may be read without the lock.
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) return raised();
  const std::string_view view(data, static_cast<std::size_t>(size));
  auto value = [&] {
    if (size < kReadUnlockedBytes) return edn::read_edn(view);
    LockReleased unlocked;
    return edn::read_edn(view);
  }();
  if (!value) return raise_read_error(value.error());
  GcPause pause;
  return edn_to_python(*value);
}

PyResult<PyRef> dumps(PyObject* value) {
  auto tree = python_to_edn(value);
  if (!tree) return raised();
  std::string out;
  if (auto written = edn::write_edn(*tree, out); !written) {
    return raise(PyExc_ValueError, written.error().message().c_str());
  }
  PyObject* text = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
  if (!text) return raised();
  return PyRef::steal(text);
}

// One required argument, by position or keyword, handed to `body`.
template <PyResult<PyRef> (*body)(PyObject*)>
PyObject* one_argument(const Parameters& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_point([&]() -> PyObject* {
    PyObject* argument = nullptr;
    if (!parse_arguments(spec, args, nargs, kwnames, {&argument, 1})) return nullptr;
    auto result = body(argument);
    if (!result) return nullptr;
    return result->release();
  });
}

constexpr Parameter kTextParameter[] = {{"text", true}};
constexpr Parameter kValueParameter[] = {{"value", true}};
constexpr Parameters kLoadsSpec{"_edn_loads", kTextParameter, 1};
constexpr Parameters kDumpsSpec{"_edn_dumps", kValueParameter, 1};

PyObject* edn_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_argument<loads>(kLoadsSpec, args, nargs, kwnames);
}

PyObject* edn_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_argument<dumps>(kDumpsSpec, args, nargs, kwnames);
}

// Each docstring starts with the text signature that inspect.signature reads.
PyMethodDef kEdnLoadsDef = {
    "_edn_loads",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(edn_loads)),
    METH_FASTCALL | METH_KEYWORDS,
    "_edn_loads(text)\n--\n\n"
    "Reads one EDN value from text and converts it to Python values. Raises\n"
    "zetrel.edn.EdnError with the line and column where reading stopped.",
};

PyMethodDef kEdnDumpsDef = {
    "_edn_dumps",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(edn_dumps)),
    METH_FASTCALL | METH_KEYWORDS,
    "_edn_dumps(value)\n--\n\n"
    "Converts a value to its boundary form and writes it as EDN text on one\n"
    "line. Raises ValueError for a value that has no EDN text.",
};

}  // namespace

PyResult<PyRef> make_edn_loads(PyObject* module) { return module_function(module, &kEdnLoadsDef); }
PyResult<PyRef> make_edn_dumps(PyObject* module) { return module_function(module, &kEdnDumpsDef); }

}  // namespace zetrel::python
