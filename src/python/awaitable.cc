#include "python/awaitable.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/thread_annotations.h"

namespace zetrel::python {
namespace {

// ---- the finalization gate --------------------------------------------------

// Runtime threads pass through the gate to take the interpreter lock. The
// atexit hook closes it and waits (without the lock) until every thread
// inside has left; after that no runtime thread touches the interpreter.
class Gate {
 public:
  bool enter() {
    core::MutexLock lock(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void leave() {
    core::MutexLock lock(mutex_);
    if (--inside_ == 0) cv_.notify_all();
  }
  void close() {
    core::UniqueLock lock(mutex_);
    closed_ = true;
    while (inside_ != 0) lock.wait(cv_);
  }
  bool closed() {
    core::MutexLock lock(mutex_);
    return closed_;
  }

 private:
  core::Mutex mutex_;
  std::condition_variable cv_;
  bool closed_ ZETREL_GUARDED_BY(mutex_) = false;
  int inside_ ZETREL_GUARDED_BY(mutex_) = 0;
};

// Never destroyed: runtime threads outlive static destructors.
std::atomic<Gate*> g_gate{new Gate()};

Gate& gate() { return *g_gate.load(); }

std::atomic<bool> g_forked{false};
std::atomic<bool> g_hooks_installed{false};

void on_fork_child() {
  if (runtime::Runtime::global_if_started() != nullptr) g_forked.store(true);
  // A runtime thread of the parent may have been inside the gate (or held
  // its mutex) at the fork; it does not exist here, so the child starts
  // with a fresh gate and leaves the copied one alone.
  g_gate.store(new Gate());
}

PyObject* close_gate(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS gate().close();
  Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

PyMethodDef kCloseGateDef = {"_zetrel_close_gate", close_gate, METH_NOARGS, nullptr};

// ---- cached Python objects --------------------------------------------------

struct BridgeNames {
  PyObject* get_running_loop = nullptr;  // asyncio.get_running_loop
  PyObject* create_future = nullptr;     // "create_future"
  PyObject* add_done_callback = nullptr;
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* done = nullptr;
  PyObject* cancelled = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyObject* kw_context = nullptr;  // ("context",)
};

// Filled once under the interpreter lock and kept for the life of the
// process, like the conversions' class cache.
PyResult<const BridgeNames*> bridge_names() {
  static const BridgeNames* names = nullptr;
  if (names) return names;
  auto* n = new BridgeNames();
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (!asyncio) {
    delete n;
    return raised();
  }
  n->get_running_loop = PyObject_GetAttrString(asyncio, "get_running_loop");
  Py_DECREF(asyncio);
  if (!n->get_running_loop) {
    delete n;
    return raised();
  }
  const std::pair<PyObject* BridgeNames::*, const char*> interned[] = {
      {&BridgeNames::create_future, "create_future"}, {&BridgeNames::add_done_callback, "add_done_callback"},
      {&BridgeNames::call_soon_threadsafe, "call_soon_threadsafe"}, {&BridgeNames::done, "done"},
      {&BridgeNames::cancelled, "cancelled"},       {&BridgeNames::set_result, "set_result"},
      {&BridgeNames::set_exception, "set_exception"},
  };
  for (const auto& [slot, text] : interned) {
    n->*slot = PyUnicode_InternFromString(text);
    if (!(n->*slot)) return raised();  // a few interned strings leak on this out-of-memory path
  }
  n->kw_context = Py_BuildValue("(s)", "context");
  if (!n->kw_context) return raised();
  if (!names) names = n;  // imports may release the lock; the first published set wins
  return names;
}

// The exception currently set, normalised, as an object; clears it.
PyRef fetch_exception() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
}

// True when the future is done; an error while asking counts as done (the
// result would have nowhere to go).
bool future_done(PyObject* future, const BridgeNames& names) {
  PyObject* r = PyObject_CallMethodNoArgs(future, names.done);
  if (!r) {
    PyErr_Clear();
    return true;
  }
  const bool done = r == Py_True;
  Py_DECREF(r);
  return done;
}

void release_python_refs(Completion& c) {
  Py_CLEAR(c.loop);
  Py_CLEAR(c.future);
  Py_CLEAR(c.context);
}

// ---- the pending object -----------------------------------------------------

// The Python side of one operation in flight: the loop calls its _deliver
// with the result ready, and the future calls its _on_future_done when it is
// done (so that a cancelled future cancels the task).
struct PendingObject {
  PyObject_HEAD std::shared_ptr<Completion> completion;
};

PyTypeObject* g_pending_type = nullptr;

Completion& completion_of(PyObject* self) { return *reinterpret_cast<PendingObject*>(self)->completion; }

void pending_dealloc(PyObject* self) {
  auto* p = reinterpret_cast<PendingObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (p->completion) release_python_refs(*p->completion);
  p->completion.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* pending_deliver(PyObject* self, PyObject*) {
  Completion& c = completion_of(self);
  auto names = bridge_names();
  if (!names) return nullptr;
  if (!c.future) Py_RETURN_NONE;  // already delivered
  if (future_done(c.future, **names)) {
    release_python_refs(c);
    Py_RETURN_NONE;
  }
  auto value = c.take_result();
  PyObject* r = nullptr;
  if (value) {
    r = PyObject_CallMethodOneArg(c.future, (*names)->set_result, value->get());
  } else {
    PyRef exception = fetch_exception();
    r = PyObject_CallMethodOneArg(c.future, (*names)->set_exception, exception ? exception.get() : Py_None);
  }
  // The future may have been cancelled by code that ran during conversion;
  // its InvalidStateError has no one to go to.
  if (r) Py_DECREF(r);
  else PyErr_Clear();
  release_python_refs(c);
  Py_RETURN_NONE;
}

PyObject* pending_on_future_done(PyObject* self, PyObject* future) {
  auto names = bridge_names();
  if (!names) return nullptr;
  PyObject* r = PyObject_CallMethodNoArgs(future, (*names)->cancelled);
  if (!r) return nullptr;
  const bool cancelled = r == Py_True;
  Py_DECREF(r);
  if (cancelled) completion_of(self).task.cancel();
  Py_RETURN_NONE;
}

PyMethodDef kDeliverDef = {"_deliver", pending_deliver, METH_NOARGS, nullptr};
PyMethodDef kOnFutureDoneDef = {"_on_future_done", pending_on_future_done, METH_O, nullptr};

PyType_Slot kPendingSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(pending_dealloc)},
    {0, nullptr},
};

PyType_Spec kPendingSpec = {
    "zetrel._zetrel._Pending",
    sizeof(PendingObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kPendingSlots,
};

PyResult<PyRef> new_pending(std::shared_ptr<Completion> completion) {
  if (!g_pending_type) {
    g_pending_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kPendingSpec));
    if (!g_pending_type) return raised();
  }
  auto* p = PyObject_New(PendingObject, g_pending_type);
  if (!p) return raised();
  new (&p->completion) std::shared_ptr<Completion>(std::move(completion));
  return PyRef::steal(reinterpret_cast<PyObject*>(p));
}

// The running loop, a copy of the context and a new future on the loop.
struct LoopParts {
  PyRef loop;
  PyRef context;
  PyRef future;
};

PyResult<LoopParts> loop_parts() {
  if (auto usable = check_runtime_usable(); !usable) return raised();
  auto names = bridge_names();
  if (!names) return raised();
  LoopParts parts;
  parts.loop = PyRef::steal(PyObject_CallNoArgs((*names)->get_running_loop));
  if (!parts.loop) return raised();
  parts.context = PyRef::steal(PyContext_CopyCurrent());
  if (!parts.context) return raised();
  parts.future = PyRef::steal(PyObject_CallMethodNoArgs(parts.loop.get(), (*names)->create_future));
  if (!parts.future) return raised();
  return parts;
}


}  // namespace

// ---- hooks ------------------------------------------------------------------

PyResult<void> install_bridge_hooks() {
  if (g_hooks_installed.load()) return {};
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return raised();
  PyRef hook = PyRef::steal(PyCFunction_New(&kCloseGateDef, nullptr));
  if (!hook) return raised();
  PyRef r = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!r) return raised();
  if (pthread_atfork(nullptr, nullptr, on_fork_child) != 0) {
    return raise(PyExc_RuntimeError, "cannot register the fork handler of _zetrel_tabul");
  }
  g_hooks_installed.store(true);
  return {};
}

bool forked_after_runtime() noexcept { return g_forked.load(); }

PyResult<void> check_runtime_usable() {
  if (g_forked.load()) {
    return raise(PyExc_RuntimeError,
                 "Zetrel cannot run in a process forked after it started its runtime (the child has no runtime "
                 "threads): connect in the child before using Zetrel there, or start child processes with the "
                 "'spawn' or 'forkserver' method");
  }
  if (gate().closed()) return raise(PyExc_RuntimeError, "Zetrel cannot start operations while the interpreter exits");
  return {};
}

// ---- entering from other threads -------------------------------------------

PythonEntry::PythonEntry() noexcept {
  if (g_forked.load() || !gate().enter()) return;
  entered_ = true;
  // A thread Python has never seen gets a thread state that it keeps (with
  // the lock released) for the rest of the process: later entries then only
  // take the lock. Python's own threads, and threads that already have a
  // state, take and give back the lock as usual.
  first_ = PyGILState_GetThisThreadState() == nullptr;
  if (first_) {
    PyGILState_Ensure();
  } else {
    state_ = PyGILState_Ensure();
  }
}

PythonEntry::~PythonEntry() {
  if (!entered_) return;
  if (first_) PyEval_SaveThread();
  else PyGILState_Release(state_);
  gate().leave();
}

// ---- delivery ---------------------------------------------------------------

namespace detail {

std::unexpected<PyErrorRaised> raise_task_error(const runtime::TaskError& error) {
  if (error.kind == runtime::TaskError::Kind::Cancelled) {
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return raised();
    PyRef cls = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "CancelledError"));
    if (!cls) return raised();
    PyErr_SetNone(cls.get());
    return raised();
  }
  PyErr_Format(PyExc_SystemError, "internal error in _zetrel_tabul: %s", error.message().c_str());
  return raised();
}

PyObject* start_awaitable(std::shared_ptr<Completion> completion,
                          runtime::TaskHandle (*spawn)(void*, std::shared_ptr<Completion>, PyObject*), void* task) {
  auto parts = loop_parts();
  if (!parts) return nullptr;
  auto names = bridge_names();
  auto pending = new_pending(completion);
  if (!pending) return nullptr;
  PyRef on_done = PyRef::steal(PyCFunction_New(&kOnFutureDoneDef, pending->get()));
  if (!on_done) return nullptr;
  PyRef added = PyRef::steal(PyObject_CallMethodOneArg(parts->future.get(), (*names)->add_done_callback, on_done.get()));
  if (!added) return nullptr;

  completion->loop = parts->loop.release();
  completion->future = PyRef::borrow(parts->future.get()).release();
  completion->context = parts->context.release();
  // The task's completion handler owns one reference to the pending object
  // and gives it back (with the interpreter lock) when it has delivered. It
  // cannot run before this function returns: it needs the lock held here.
  try {
    completion->task = spawn(task, completion, PyRef::borrow(pending->get()).release());
  } catch (...) {
    Py_DECREF(pending->get());
    release_python_refs(*completion);
    throw;
  }
  return parts->future.release();
}

void deliver_from_runtime(PyObject* pending) noexcept {
  PythonEntry entry;
  if (!entry.ok()) return;  // the interpreter is exiting: leave the references to it
  Completion& c = completion_of(pending);
  auto names = bridge_names();
  if (!names) {
    PyErr_Clear();
    release_python_refs(c);
  } else if (!c.future || future_done(c.future, **names)) {
    release_python_refs(c);
  } else {
    PyObject* deliver = PyCFunction_New(&kDeliverDef, pending);
    PyObject* r = nullptr;
    if (deliver) {
      PyObject* args[] = {c.loop, deliver, c.context};
      r = PyObject_VectorcallMethod((*names)->call_soon_threadsafe, args, 2, (*names)->kw_context);
      Py_DECREF(deliver);
    }
    if (r) {
      Py_DECREF(r);
    } else {
      // Most likely a loop that has closed meanwhile: the result has no one
      // to go to.
      PyErr_Clear();
      release_python_refs(c);
    }
  }
  Py_DECREF(pending);
}

}  // namespace detail

PyObject* resolved_awaitable(PyRef value) {
  auto parts = loop_parts();
  if (!parts) return nullptr;
  auto names = bridge_names();
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(parts->future.get(), (*names)->set_result, value.get()));
  if (!r) return nullptr;
  return parts->future.release();
}

}  // namespace zetrel::python
