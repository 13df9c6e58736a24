/*
 * Checks how EDN values and native errors turn into Python objects, inside one embedded
 * interpreter shared by the tests. A gtest environment starts Python before the first test body
 * and shuts it down after the last. A failed conversion returns an empty result and leaves a
 * Python exception pending, which take_error reads and clears so that it cannot leak into the next
 * case. Successful conversions are compared through their Python repr.
 */
#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "python/boundary.h"
#include "python/convert.h"

namespace zetrel::python {
namespace {

using edn::Edn;

// One interpreter for the whole binary, with the source tree's pure-Python
// package first on the path.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    // The 0 keeps Python from installing its own signal handlers in the test process.
    Py_InitializeEx(0);
    PyRef sys_path = PyRef::steal(PySys_GetObject("path"));
    Py_XINCREF(sys_path.get());  // PySys_GetObject returns a borrowed reference
    PyRef dir = PyRef::steal(PyUnicode_FromString(ZETREL_PYTHON_PACKAGE_DIR));
    ASSERT_EQ(PyList_Insert(sys_path.get(), 0, dir.get()), 0);
  }
  void TearDown() override { Py_FinalizeEx(); }
};
// Initializing this constant registers the environment before RUN_ALL_TESTS starts, which is when
// it has to be known. gtest takes ownership of the object and deletes it.
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// The pending exception's type name and message, cleared.
std::pair<std::string, std::string> take_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetch clears the error indicator and hands over three references, which are released below;
  // each may be null.
  PyErr_Fetch(&type, &value, &traceback);
  // The value can still be a bare string or null here; normalizing makes it a real exception
  // instance, so that str() gives its message.
  PyErr_NormalizeException(&type, &value, &traceback);
  std::pair<std::string, std::string> out;
  if (type) out.first = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (value) {
    PyRef text = PyRef::steal(PyObject_Str(value));
    if (text) out.second = PyUnicode_AsUTF8(text.get());
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  // PyObject_Str can raise an error of its own, which would otherwise stay pending.
  PyErr_Clear();
  return out;
}

std::string repr(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Repr(object));
  // The UTF-8 buffer belongs to text, so it is copied into the returned string before text is
  // released.
  return text ? PyUnicode_AsUTF8(text.get()) : "<repr failed>";
}

TEST(EdnToPython, ReservedTagsWithBadPayloadsRaise) {
  struct Case {
    Edn value;
    const char* type;
    const char* message;
  };
  // Each payload has the kind its tag expects, so the converter looks at the value and fails
  // there: three hex digits, a digit outside 0-F, an id below zero.
  const Case cases[] = {
      {Edn::tagged("bytes", Edn::str("abc")), "ValueError", "byte value has odd-length hex"},
      {Edn::tagged("bytes", Edn::str("0G")), "ValueError", "byte value contains invalid hex"},
      {Edn::tagged("eid", Edn::long_(-1)), "ValueError", "negative entity id from native boundary"},
  };
  for (const auto& c : cases) {
    auto result = edn_to_python(c.value);
    ASSERT_FALSE(result.has_value()) << c.message;
    const auto [type, message] = take_error();
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(message, c.message);
  }
}

TEST(EdnToPython, UuidTextIsJudgedByPythonsParser) {
  auto result = edn_to_python(Edn::tagged("uuid", Edn::str("not-a-uuid")));
  ASSERT_FALSE(result.has_value());
  // Just the exception type is compared, so the wording of the message is free to differ.
  EXPECT_EQ(take_error().first, "ValueError");
}

TEST(EdnToPython, ReservedTagsWithOtherPayloadKindsStayTagged) {
  struct Case {
    Edn value;
    const char* repr;
  };
  // The payload kind decides: bytes, inst and eid are converted from a string, a long and a long
  // in the tests around this one. With another kind the tag survives and the payload is converted
  // on its own, so nil shows as None.
  const Case cases[] = {
      {Edn::tagged("inst", Edn::str("2020")), "Tagged('inst', '2020')"},
      {Edn::tagged("eid", Edn::str("x")), "Tagged('eid', 'x')"},
      {Edn::tagged("bytes", Edn::long_(1)), "Tagged('bytes', 1)"},
      {Edn::tagged("uuid", Edn::nil()), "Tagged('uuid', None)"},
  };
  for (const auto& c : cases) {
    auto result = edn_to_python(c.value);
    ASSERT_TRUE(result.has_value()) << take_error().second;
    EXPECT_EQ(repr(result->get()), c.repr);
  }
}

TEST(EdnToPython, ReservedTagsWithTheirPayloadsBecomeDedicatedTypes) {
  struct Case {
    Edn value;
    const char* repr;
  };
  // Hex digits are accepted in either case, and 0 is the lowest valid entity id. Instant -1 is one
  // millisecond before the epoch, hence 999000 microseconds in the last second of 1969.
  const Case cases[] = {
      {Edn::tagged("bytes", Edn::str("00fF")), "b'\\x00\\xff'"},
      {Edn::tagged("eid", Edn::long_(0)), "EntityId(0)"},
      {Edn::tagged("inst", Edn::long_(-1)),
       "datetime.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=datetime.timezone.utc)"},
  };
  for (const auto& c : cases) {
    auto result = edn_to_python(c.value);
    ASSERT_TRUE(result.has_value()) << take_error().second;
    EXPECT_EQ(repr(result->get()), c.repr);
  }
}

TEST(FfiError, EachKindBecomesItsClassWithTheGrpcCode) {
  // Indexed by the numeric value of FfiErrorKind, so the order must follow the enum. A new kind
  // needs an entry here and a higher loop bound below.
  const char* const classes[] = {
      "ConnectionFailedError", "AuthenticationError", "PermissionDeniedError", "ProtocolError",
      "QueryError",            "TransactionError",    "DecodeError",           "StorageError",
      "FuelExhaustedError",    "ClosedError",
  };
  PyRef errors = PyRef::steal(PyImport_ImportModule("zetrel.errors"));
  ASSERT_TRUE(errors) << take_error().second;
  for (int kind = 0; kind < 10; ++kind) {
    PyRef cls = PyRef::steal(PyObject_GetAttrString(errors.get(), classes[kind]));
    ASSERT_TRUE(cls) << classes[kind];
    for (const std::optional<std::int32_t> code : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{16}}) {
      PyRef error = ffi_error(ffi::FfiError(static_cast<ffi::FfiErrorKind>(kind), "boom", code));
      ASSERT_TRUE(error) << take_error().second;
      // Comparing type pointers demands the exact class; a subclass would fail.
      EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), cls.get()) << classes[kind];
      PyRef message = PyRef::steal(PyObject_Str(error.get()));
      EXPECT_STREQ(PyUnicode_AsUTF8(message.get()), "boom");
      PyRef grpc_code = PyRef::steal(PyObject_GetAttrString(error.get(), "grpc_code"));
      ASSERT_TRUE(grpc_code);
      // grpc_code exists on the error either way and is None when no code was given.
      if (code) {
        EXPECT_EQ(PyLong_AsLong(grpc_code.get()), *code);
      } else {
        EXPECT_EQ(grpc_code.get(), Py_None);
      }
    }
  }
}

}  // namespace
}  // namespace zetrel::python
