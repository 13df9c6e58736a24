/*
 * Translates between Python objects and Edn trees with one recursive walker per direction. ToEdn
 * chooses a rule by Python type, exact built-ins first and then an ordered series of checks, while
 * ToPython switches on the Edn kind. The entry functions build a fresh walker for each call, so
 * the runtime pointers and shared key objects it gathers last for one conversion. Bytes,
 * datetimes, UUIDs and entity ids have no Edn kind of their own and travel under reserved tags. A
 * failed step leaves a Python exception pending and ends the walk, except in index_value, where it
 * only rules out the integer case.
 */
#include "python/convert.h"

#include "core/hex.h"

#include <array>
#include <limits>
#include <unordered_map>
#include <utility>

#include "python/python_runtime.h"

namespace zetrel::python {

using edn::Edn;

namespace {

// The tags ToEdn writes itself for entity ids, datetimes, UUIDs and bytes. ToPython::tagged gives
// them a special meaning, so ToEdn::tagged refuses them on a caller's own tagged value, which
// could otherwise come back as a different type.
constexpr std::array<std::string_view, 4> kReservedTags = {kTagEid, kTagInst, kTagUuid, kTagBytes};

bool is_reserved_tag(std::string_view tag) {
  for (auto r : kReservedTags) {
    if (tag == r) return true;
  }
  return false;
}

// Borrowed UTF-8 view of a str (or str subclass); valid while `text` lives.
PyResult<std::string_view> utf8_view(PyObject* text) {
  // The length is taken along with the pointer, so a text with embedded NUL characters is kept
  // whole. A str holding a lone surrogate has no UTF-8 form and fails here with an exception.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) return raised();
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Reads attribute `name` of `object`, which must hold a str.
PyResult<PyRef> text_attribute(PyObject* object, PyObject* name) {
  PyRef value = PyRef::steal(PyObject_GetAttr(object, name));
  if (!value) return raised();
  if (!PyUnicode_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "attribute '%U' of %s must be str, not %s", name, Py_TYPE(object)->tp_name,
                 Py_TYPE(value.get())->tp_name);
    return raised();
  }
  return value;
}

PyResult<Edn> text_to_str(PyObject* text) {
  auto view = utf8_view(text);
  if (!view) return raised();
  return Edn::str(std::string(*view));
}

std::unexpected<PyErrorRaised> unsupported(PyObject* object) {
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!qualname) return raised();
  PyErr_Format(PyExc_TypeError, "unsupported Zetrel boundary value: %U", qualname.get());
  return raised();
}

// isinstance(), with the exact-type answer taken without a call.
PyResult<bool> is_instance(PyObject* object, const PyRef& cls) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(object)) == cls.get()) return true;
  // This may run a class's own Python instance check, so besides yes and no there is a third
  // answer, -1, with an exception pending.
  const int r = PyObject_IsInstance(object, cls.get());
  if (r < 0) return raised();
  return r == 1;
}

// The process-wide caches, fetched on the first need within one conversion
// and then read without a call.
class RuntimeUser {
 protected:
  // Both pointers are stored only after both lookups succeed, so a non-null rt_ also vouches for
  // names_. After a failure nothing is stored and the next call looks them up again.
  PyResult<void> load_runtime() {
    if (rt_) return {};
    auto rt = python_runtime();
    if (!rt) return raised();
    auto names = interned_names();
    if (!names) return raised();
    rt_ = *rt;
    names_ = *names;
    return {};
  }

  // Not owned, and null until load_runtime succeeds; a method that reads either one must be
  // reached only after that call.
  const PythonRuntime* rt_ = nullptr;
  const InternedNames* names_ = nullptr;
};

// Python to Edn. Holds the runtime caches once looked up, so that a large
// conversion asks for them once.
class ToEdn : RuntimeUser {
 public:
  // The type tests are exact, so subclasses fall through to ordered. So does bool, whose type is
  // not PyLong_Type although it derives from int.
  PyResult<Edn> convert(PyObject* x) {
    // Exact built-in types first: for them the ordered rules below would pick
    // the same result, only slower.
    PyTypeObject* type = Py_TYPE(x);
    if (type == &PyUnicode_Type) return text_to_str(x);
    if (type == &PyLong_Type) {
      int overflow = 0;
      // Overflow is reported through the flag and not as an exception: -2**63 still fits, while
      // 2**63 sets the flag and ends as an unsupported value.
      const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
      if (overflow == 0) return Edn::long_(v);
      // An int outside 64 bits matches none of the remaining rules.
      if (!load_runtime()) return raised();
      return unsupported(x);
    }
    if (type == &PyFloat_Type) return Edn::double_(PyFloat_AS_DOUBLE(x));
    if (type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type) {
      // The rule ahead does not read the caches itself, but ordered would also have loaded them
      // before reaching it, so a failed load surfaces the same way on both paths, even for an
      // empty container.
      if (!load_runtime()) return raised();
      return type == &PyDict_Type ? dict(x) : sequence(x);
    }
    if (type == &PySet_Type || type == &PyFrozenSet_Type) {
      if (!load_runtime()) return raised();
      return set(x);
    }
    return ordered(x);
  }

  // Also called directly by python_set_to_edn, so the argument may be any iterable and not only a
  // set.
  PyResult<Edn> set(PyObject* s) {
    // Each container level holds a guard while its elements are converted. A list that contains
    // itself would otherwise recurse through convert without end.
    RecursionGuard guard;
    if (!guard.entered()) return raised();
    PyRef it = PyRef::steal(PyObject_GetIter(s));
    if (!it) return raised();
    edn::EdnVec items;
    // PySet_GET_SIZE reads the set's own memory layout, so it must not be applied to another kind
    // of iterable; those simply grow the vector as they go.
    if (PyAnySet_Check(s)) items.reserve(static_cast<std::size_t>(PySet_GET_SIZE(s)));
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
      auto e = convert(item.get());
      if (!e) return raised();
      items.push_back(std::move(*e));
    }
    // PyIter_Next returns null both at the end and on an error, and only the pending exception
    // tells them apart. Without this check a set cut short by an error would pass as complete.
    if (PyErr_Occurred()) return raised();
    return Edn::set_sorted(std::move(items));
  }

 private:
  // The rules in their defining order.
  PyResult<Edn> ordered(PyObject* x) {
    if (x == Py_None) return Edn::nil();
    // Must come before the integer rule: bool supports the index protocol, so True would otherwise
    // become the long 1.
    if (Py_IS_TYPE(x, &PyBool_Type)) return Edn::boolean(x == Py_True);
    if (auto v = index_value(x)) return Edn::long_(*v);
    if (PyFloat_Check(x)) return Edn::double_(PyFloat_AsDouble(x));
    if (PyUnicode_Check(x)) return text_to_str(x);
    if (PyBytes_Check(x)) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(x));
      const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(x));
      // Edn text cannot hold arbitrary bytes, so they are written as two hex digits each: the
      // bytes 1 and 16 become \"0110\" under kTagBytes. ToPython::tagged reverses this through
      // hex_decode.
      return Edn::tagged(std::string(kTagBytes), Edn::str(hex_encode(core::ByteSpan(data, size))));
    }

    if (!load_runtime()) return raised();
    using Rule = PyResult<Edn> (ToEdn::*)(PyObject*);
    // The first matching class wins, so the order matters for an object that is an instance of two
    // of them. These tests also precede the dict, list and tuple tests below, so an instance of
    // one of these classes that is also a tuple still follows its class's rule.
    const std::pair<const PyRef*, Rule> rules[] = {
        {&rt_->keyword, &ToEdn::keyword},   {&rt_->symbol, &ToEdn::symbol},
        {&rt_->entity_id, &ToEdn::entity_id}, {&rt_->edn_list, &ToEdn::edn_list},
        {&rt_->tagged, &ToEdn::tagged},     {&rt_->datetime, &ToEdn::instant},
        {&rt_->uuid, &ToEdn::uuid},
    };
    for (const auto& [cls, rule] : rules) {
      auto match = is_instance(x, *cls);
      if (!match) return raised();
      if (*match) return (this->*rule)(x);
    }
    if (PyDict_Check(x)) return dict(x);
    if (PyList_Check(x) || PyTuple_Check(x)) return sequence(x);
    if (PyAnySet_Check(x)) return set(x);
    return unsupported(x);
  }

  // A signed 64-bit value through the integer index protocol, or nothing:
  // any failure (no __index__, out of range, an error inside __index__) only
  // means that the rule does not apply.
  static std::optional<std::int64_t> index_value(PyObject* x) {
    PyRef index;
    // An int subclass is read directly, without calling an __index__ it may override; other
    // objects must offer the protocol.
    if (!PyLong_Check(x)) {
      if (!PyIndex_Check(x)) return std::nullopt;
      index = PyRef::steal(PyNumber_Index(x));
      if (!index) {
        // The exception has to be cleared because ordered goes on to try further rules, and those
        // call into Python, which must not happen with an error pending.
        PyErr_Clear();
        return std::nullopt;
      }
      x = index.get();
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
    if (overflow != 0) return std::nullopt;
    // -1 is also a valid value, so it counts as a failure only together with a pending exception.
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return v;
  }

  PyResult<Edn> keyword(PyObject* x) {
    auto text = text_attribute(x, names_->value.get());
    if (!text) return raised();
    // The view points into the str held by text, so text must stay alive until the keyword has
    // been built.
    auto view = utf8_view(text->get());
    if (!view) return raised();
    return Edn::keyword(*view);
  }

  PyResult<Edn> symbol(PyObject* x) {
    auto text = text_attribute(x, names_->value.get());
    if (!text) return raised();
    auto view = utf8_view(text->get());
    if (!view) return raised();
    return Edn::symbol(std::string(*view));
  }

  PyResult<Edn> entity_id(PyObject* x) {
    PyRef value = PyRef::steal(PyObject_GetAttr(x, names_->value.get()));
    if (!value) return raised();
    PyRef index = PyRef::steal(PyNumber_Index(value.get()));
    if (!index) return raised();
    // A negative id, or one of 2**64 and above, already raises here. The largest unsigned value
    // doubles as the error mark, hence the check for a pending exception next.
    const unsigned long long id = PyLong_AsUnsignedLongLong(index.get());
    if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
    // Edn longs are signed, so the upper half of the unsigned range has to be refused: 2**63 - 1
    // passes, while 2**63 would turn negative in the cast below.
    if (id > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
      return raise(PyExc_OverflowError, "entity id exceeds the boundary range");
    }
    return Edn::tagged(std::string(kTagEid), Edn::long_(static_cast<std::int64_t>(id)));
  }

  PyResult<Edn> edn_list(PyObject* x) {
    PyRef items = PyRef::steal(PyObject_GetAttr(x, names_->items.get()));
    if (!items) return raised();
    RecursionGuard guard;
    if (!guard.entered()) return raised();
    // Only an exact list or tuple is read by position. Anything else, including a subclass with
    // its own __iter__, goes through the iterator protocol, unlike a list subclass converted by
    // sequence.
    auto elements = (PyList_CheckExact(items.get()) || PyTuple_CheckExact(items.get())) ? elements_of(items.get())
                                                                                          : iterate(items.get());
    if (!elements) return raised();
    return Edn::list(std::move(*elements));
  }

  PyResult<Edn> tagged(PyObject* x) {
    auto tag = text_attribute(x, names_->tag.get());
    if (!tag) return raised();
    auto view = utf8_view(tag->get());
    if (!view) return raised();
    // Checked before the value is even fetched, so a reserved tag is reported ahead of any error
    // in the payload.
    if (is_reserved_tag(*view)) {
      std::string message = "tag ";
      edn::display_quoted(*view, message);
      message += " is reserved for a dedicated Zetrel boundary type";
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return raised();
    }
    std::string tag_text(*view);
    PyRef value = PyRef::steal(PyObject_GetAttr(x, names_->value.get()));
    if (!value) return raised();
    RecursionGuard guard;
    if (!guard.entered()) return raised();
    auto inner = convert(value.get());
    if (!inner) return raised();
    return Edn::tagged(std::move(tag_text), std::move(*inner));
  }

  PyResult<Edn> instant(PyObject* x) {
    PyRef millis = PyRef::steal(PyObject_CallOneArg(rt_->unix_millis.get(), x));
    if (!millis) return raised();
    const long long ms = PyLong_AsLongLong(millis.get());
    // -1 is a real instant, one millisecond before the epoch, so it is an error only when an
    // exception is pending.
    if (ms == -1 && PyErr_Occurred()) return raised();
    return Edn::tagged(std::string(kTagInst), Edn::long_(ms));
  }

  PyResult<Edn> uuid(PyObject* x) {
    // For a standard UUID this is 32 hex digits without dashes, the same text that
    // ToPython::tagged passes back as the class's hex argument.
    auto hex = text_attribute(x, names_->hex.get());
    if (!hex) return raised();
    auto text = text_to_str(hex->get());
    if (!text) return raised();
    return Edn::tagged(std::string(kTagUuid), std::move(*text));
  }

  PyResult<Edn> dict(PyObject* d) {
    RecursionGuard guard;
    if (!guard.entered()) return raised();
    edn::EdnMap pairs;
    pairs.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Walks the dict's own storage, so an items or __iter__ overridden in a dict subclass is not
    // consulted.
    while (PyDict_Next(d, &pos, &key, &value)) {
      // Converting may run Python code that changes the dict, so the pair is
      // held for the duration.
      PyRef k = PyRef::borrow(key);
      PyRef v = PyRef::borrow(value);
      auto ek = convert(k.get());
      if (!ek) return raised();
      auto ev = convert(v.get());
      if (!ev) return raised();
      pairs.emplace_back(std::move(*ek), std::move(*ev));
    }
    return Edn::map_sorted(std::move(pairs));
  }

  // Lists and tuples both become vectors, and ToPython turns a vector into a list, so a tuple
  // comes back as a list.
  PyResult<Edn> sequence(PyObject* s) {
    RecursionGuard guard;
    if (!guard.entered()) return raised();
    auto elements = elements_of(s);
    if (!elements) return raised();
    return Edn::vector(std::move(*elements));
  }

  // The elements of a list or tuple (or subclass) by position. The size is
  // read again on every step, as an element's conversion may shrink a list.
  PyResult<edn::EdnVec> elements_of(PyObject* s) {
    const bool is_list = PyList_Check(s);
    edn::EdnVec out;
    out.reserve(static_cast<std::size_t>(Py_SIZE(s)));
    for (Py_ssize_t i = 0; i < Py_SIZE(s); ++i) {
      // The macros return a borrowed reference. Taking a strong one keeps the item alive if its
      // conversion runs code that removes it from the list.
      PyRef item = PyRef::borrow(is_list ? PyList_GET_ITEM(s, i) : PyTuple_GET_ITEM(s, i));
      auto e = convert(item.get());
      if (!e) return raised();
      out.push_back(std::move(*e));
    }
    return out;
  }

  PyResult<edn::EdnVec> iterate(PyObject* iterable) {
    PyRef it = PyRef::steal(PyObject_GetIter(iterable));
    if (!it) return raised();
    edn::EdnVec out;
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
      auto e = convert(item.get());
      if (!e) return raised();
      out.push_back(std::move(*e));
    }
    // A null from PyIter_Next may mean an error instead of the end, so a partial result is
    // rejected here.
    if (PyErr_Occurred()) return raised();
    return out;
  }
};

// Edn to Python. Keyword objects are immutable values, so one object serves
// every equal keyword of a result; short map-key texts are shared the same
// way, which also reuses their cached hash when the dict is built.
class ToPython : RuntimeUser {
 public:
  PyResult<PyRef> convert(const Edn& e) {
    switch (e.kind()) {
      case Edn::Kind::Nil:
        return PyRef::borrow(Py_None);
      case Edn::Kind::Bool:
        return PyRef::borrow(e.as_bool() ? Py_True : Py_False);
      case Edn::Kind::Long:
        return checked(PyLong_FromLongLong(e.as_long()));
      case Edn::Kind::Double:
        return checked(PyFloat_FromDouble(e.as_double()));
      case Edn::Kind::Str:
        return text(e.as_str());
      case Edn::Kind::Keyword:
        return keyword(e.as_keyword());
      case Edn::Kind::Symbol:
        return symbol(e.as_symbol());
      case Edn::Kind::List:
        return edn_list(e.items());
      case Edn::Kind::Vector: {
        // The guard is taken here and not inside list, because edn_list holds its own before
        // calling list; a guard there would count that level twice.
        RecursionGuard guard;
        if (!guard.entered()) return raised();
        return list(e.items());
      }
      case Edn::Kind::Map:
        return dict(e.pairs());
      case Edn::Kind::Set:
        return frozenset(e.items());
      case Edn::Kind::Tagged:
        return tagged(e.tag(), e.tagged_value());
    }
    return raise(PyExc_SystemError, "unknown Edn variant");
  }

  PyResult<PyRef> instant(std::int64_t millis) {
    if (!load_runtime()) return raised();
    // Floor division without the overflow that ms - 1000 * seconds would hit
    // near the bottom of the range.
    std::int64_t seconds = millis / 1000;
    // C++ division rounds toward zero, so negative remainders are shifted up. For -1 the division
    // gives 0 seconds and rest -1, which become -1 seconds and rest 999, the same instant with a
    // rest between 0 and 999.
    std::int64_t rest = millis % 1000;
    if (rest < 0) {
      rest += 1000;
      seconds -= 1;
    }
    PyRef secs = PyRef::steal(PyLong_FromLongLong(seconds));
    if (!secs) return raised();
    PyObject* from_args[] = {rt_->datetime.get(), secs.get(), rt_->utc.get()};
    // The count 2 covers the datetime class, as the receiver, and the seconds; utc is matched to
    // the tz keyword. Passing whole seconds avoids the rounding a fractional float timestamp would
    // bring. An instant outside datetime's range comes back as the exception raised by this call.
    PyRef d = PyRef::steal(PyObject_VectorcallMethod(names_->fromtimestamp.get(), from_args,
                                                     2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                     names_->kw_tz.get()));
    if (!d) return raised();
    // At most 999 * 1000 = 999000, so the value fits the microsecond field.
    PyRef micro = PyRef::steal(PyLong_FromLongLong(rest * 1000));
    if (!micro) return raised();
    PyObject* replace_args[] = {d.get(), micro.get()};
    return checked(PyObject_VectorcallMethod(names_->replace.get(), replace_args,
                                             1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names_->kw_microsecond.get()));
  }

 private:
  // Texts up to this many bytes are shared when they occur as map keys.
  static constexpr std::size_t kSharedKeyBytes = 32;

  // Takes over a new reference from a C API call; null means that the call has left an exception
  // pending.
  static PyResult<PyRef> checked(PyObject* object) {
    if (!object) return raised();
    return PyRef::steal(object);
  }

  static PyResult<PyRef> text(std::string_view s) {
    // The null error mode is strict: invalid UTF-8 raises, where ffi_error would substitute a
    // replacement character.
    return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
  }

  PyResult<PyRef> call_one(const PyRef& callable, PyRef arg) {
    return checked(PyObject_CallOneArg(callable.get(), arg.get()));
  }

  PyResult<PyRef> keyword(const core::Keyword& k) {
    // The texts belong to the tree being converted, which outlives this
    // conversion, so they can key the cache without a copy.
    std::string_view key = k.text();
    if (auto hit = keywords_.find(key); hit != keywords_.end()) return PyRef::borrow(hit->second.get());
    if (!load_runtime()) return raised();
    auto arg = text(key);
    if (!arg) return raised();
    auto made = call_one(rt_->keyword, std::move(*arg));
    if (!made) return raised();
    // The cache gets a strong reference of its own, while the one in made goes to the caller.
    // Nothing is stored when building the keyword failed.
    keywords_.emplace(key, PyRef::borrow(made->get()));
    return made;
  }

  PyResult<PyRef> symbol(const std::string& name) {
    if (!load_runtime()) return raised();
    auto arg = text(name);
    if (!arg) return raised();
    return call_one(rt_->symbol, std::move(*arg));
  }

  PyResult<PyRef> map_key(const Edn& k) {
    // Longer texts and keys of other kinds go through convert, where keywords still use their own
    // cache. A key of 32 bytes is shared and one of 33 is not; strings that occur as values are
    // not looked up here.
    if (k.kind() != Edn::Kind::Str || k.as_str().size() > kSharedKeyBytes) return convert(k);
    std::string_view key = k.as_str();
    if (auto hit = keys_.find(key); hit != keys_.end()) return PyRef::borrow(hit->second.get());
    auto made = text(key);
    if (!made) return raised();
    keys_.emplace(key, PyRef::borrow(made->get()));
    return made;
  }

  PyResult<PyRef> list(const edn::EdnVec& items) {
    PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!out) return raised();
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto item = convert(items[i]);
      if (!item) return raised();
      // PyList_SET_ITEM steals the reference, so item must give it up. Slots not yet filled are
      // null, which the list's deallocation tolerates if a later element fails.
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item->release());
    }
    return out;
  }

  PyResult<PyRef> edn_list(const edn::EdnVec& items) {
    RecursionGuard guard;
    if (!guard.entered()) return raised();
    if (!load_runtime()) return raised();
    auto elements = list(items);
    if (!elements) return raised();
    return call_one(rt_->edn_list, std::move(*elements));
  }

  PyResult<PyRef> dict(const edn::EdnMap& pairs) {
    RecursionGuard guard;
    if (!guard.entered()) return raised();
    PyRef out = PyRef::steal(PyDict_New());
    if (!out) return raised();
    for (const auto& [k, v] : pairs) {
      auto key = map_key(k);
      if (!key) return raised();
      auto value = convert(v);
      if (!value) return raised();
      // Takes its own references to key and value. Keys that differ in Edn may be equal in Python,
      // such as the long 1 and the double 1.0; then the later value replaces the earlier one. A
      // vector or map used as a key becomes an unhashable list or dict and raises TypeError here.
      if (PyDict_SetItem(out.get(), key->get(), value->get()) < 0) return raised();
    }
    return out;
  }

  PyResult<PyRef> frozenset(const edn::EdnVec& items) {
    RecursionGuard guard;
    if (!guard.entered()) return raised();
    PyRef out = PyRef::steal(PyFrozenSet_New(nullptr));
    if (!out) return raised();
    for (const auto& e : items) {
      auto item = convert(e);
      if (!item) return raised();
      // Adding to a frozenset is allowed only while it is new and no other code has seen it, so it
      // must be filled before it is returned. As with dict keys, a vector element becomes a list
      // and is refused as unhashable.
      if (PySet_Add(out.get(), item->get()) < 0) return raised();
    }
    return out;
  }

  PyResult<PyRef> tagged(const std::string& tag, const Edn& payload) {
    // A reserved tag gets its special meaning only with the payload kind ToEdn writes for it. With
    // another kind, such as kTagInst over a string, the value falls through to the generic tagged
    // object at the end.
    if (tag == kTagBytes && payload.kind() == Edn::Kind::Str) return hex_decode(payload.as_str());
    if (tag == kTagInst && payload.kind() == Edn::Kind::Long) return instant(payload.as_long());
    if (tag == kTagUuid && payload.kind() == Edn::Kind::Str) {
      if (!load_runtime()) return raised();
      auto hex = text(payload.as_str());
      if (!hex) return raised();
      // The empty first slot is scratch space: the offset flag lets the callee overwrite the entry
      // before the arguments, so args + 1 is passed. There are no positional arguments, and the
      // text goes in as the hex keyword.
      PyObject* args[] = {nullptr, hex->get()};
      return checked(PyObject_Vectorcall(rt_->uuid.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         names_->kw_hex.get()));
    }
    if (tag == kTagEid && payload.kind() == Edn::Kind::Long) {
      // Entity ids are unsigned on the Python side, as ToEdn::entity_id refuses negatives, so a
      // negative long is rejected before the class is called.
      if (payload.as_long() < 0) return raise(PyExc_ValueError, "negative entity id from native boundary");
      if (!load_runtime()) return raised();
      auto n = checked(PyLong_FromLongLong(payload.as_long()));
      if (!n) return raised();
      return call_one(rt_->entity_id, std::move(*n));
    }
    RecursionGuard guard;
    if (!guard.entered()) return raised();
    if (!load_runtime()) return raised();
    auto t = text(tag);
    if (!t) return raised();
    auto value = convert(payload);
    if (!value) return raised();
    PyObject* args[] = {t->get(), value->get()};
    return checked(PyObject_Vectorcall(rt_->tagged.get(), args, 2, nullptr));
  }

  // The keys of both maps are views into the tree being converted, so a ToPython must not be kept
  // for a second tree once the first is gone.
  std::unordered_map<std::string_view, PyRef> keywords_;
  std::unordered_map<std::string_view, PyRef> keys_;
};

}  // namespace

PyResult<Edn> python_to_edn(PyObject* object) { return ToEdn().convert(object); }

// Starts at the set rule whatever the argument's type, so a list given here becomes an Edn set,
// where python_to_edn would make it a vector.
PyResult<Edn> python_set_to_edn(PyObject* set) { return ToEdn().set(set); }

PyResult<PyRef> edn_to_python(const Edn& value) { return ToPython().convert(value); }

PyResult<PyRef> datetime_from_millis(std::int64_t millis) { return ToPython().instant(millis); }

std::string hex_encode(core::ByteSpan bytes) { return core::hex_encode(bytes); }

PyResult<PyRef> hex_decode(std::string_view text) {
  // Two digits make one byte, so \"0110\" gives two bytes and an odd count cannot be split. Empty
  // text passes and gives empty bytes.
  if (text.size() % 2 != 0) return raise(PyExc_ValueError, "byte value has odd-length hex");
  // With a null source the object's contents start uninitialized and are filled in place below.
  // That is allowed only because nothing else has seen the object yet; if decoding fails, it is
  // dropped without reaching the caller.
  PyRef out = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(text.size() / 2)));
  if (!out) return raised();
  auto* bytes = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.get()));
  if (!core::hex_decode_into(text, bytes)) return raise(PyExc_ValueError, "byte value contains invalid hex");
  return out;
}

}  // namespace zetrel::python
