#include "python/log_sink.h"

#include <cstdio>
#include <string>

#include "core/log.h"
#include "python/awaitable.h"

namespace zetrel::python {
namespace {

// logging's numeric levels.
int python_level(core::LogLevel level) {
  switch (level) {
    case core::LogLevel::Debug: return 10;
    case core::LogLevel::Info: return 20;
    case core::LogLevel::Warning: return 30;
    case core::LogLevel::Error: return 40;
  }
  return 40;
}

// logging.getLogger, kept for the life of the process.
PyObject* g_get_logger = nullptr;

void forward(const core::LogEvent& event) {
  PythonEntry entry;
  if (!entry.ok()) {
    // The interpreter is exiting (or this is a forked child): stderr, as
    // without a Python sink.
    std::string line = core::format_log_event(event) + "\n";
    std::fputs(line.c_str(), stderr);
    return;
  }
  std::string text = event.message;
  for (const auto& f : event.fields) text += " " + f.name + "=" + f.value;
  PyRef logger = PyRef::steal(PyObject_CallFunction(g_get_logger, "s#", event.target.data(),
                                                    static_cast<Py_ssize_t>(event.target.size())));
  PyRef fields = PyRef::steal(PyDict_New());
  bool ok = logger && fields;
  for (const auto& f : event.fields) {
    if (!ok) break;
    PyRef value = PyRef::steal(PyUnicode_DecodeUTF8(f.value.data(), static_cast<Py_ssize_t>(f.value.size()), "replace"));
    ok = value && PyDict_SetItemString(fields.get(), f.name.c_str(), value.get()) == 0;
  }
  PyRef extra = ok ? PyRef::steal(Py_BuildValue("{s:O}", "zetrel_fields", fields.get())) : PyRef();
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (extra && message) {
    // "%s" keeps a message that holds a % sign from being formatted.
    PyRef args = PyRef::steal(Py_BuildValue("(isO)", python_level(event.level), "%s", message.get()));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "extra", extra.get()));
    PyRef log = logger ? PyRef::steal(PyObject_GetAttrString(logger.get(), "log")) : PyRef();
    PyRef r = (args && kwargs && log) ? PyRef::steal(PyObject_Call(log.get(), args.get(), kwargs.get())) : PyRef();
    ok = static_cast<bool>(r);
  } else {
    ok = false;
  }
  if (!ok) {
    // A failing handler must not lose the event, nor leave an exception set
    // on a thread that has no Python code to receive it.
    PyErr_Clear();
    std::string line = core::format_log_event(event) + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace

PyResult<void> install_log_sink() {
  if (!g_get_logger) {
    PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
    if (!logging) return raised();
    g_get_logger = PyObject_GetAttrString(logging.get(), "getLogger");
    if (!g_get_logger) return raised();
  }
  core::set_log_sink(forward);
  return {};
}

}  // namespace zetrel::python
