"""The value classes and the exception classes of the package."""

import pickle

import pytest

from zetrel import errors
from zetrel.values import EdnList, EntityId, Keyword, Symbol, Tagged

EQUAL = [
    (Keyword("a/b"), Keyword("a/b")),
    (Symbol("?x"), Symbol("?x")),
    (EntityId(7), EntityId(7)),
    (EdnList([1, 2]), EdnList((1, 2))),
    (Tagged("t", 1), Tagged("t", 1)),
]

UNEQUAL = [
    (Keyword("a"), Symbol("a")),
    (Keyword("a"), "a"),
    (Keyword("a"), Keyword("b")),
    (Symbol("a"), "a"),
    (EntityId(7), 7),
    (EntityId(7), EntityId(8)),
    (EdnList([1, 2]), [1, 2]),
    (EdnList([1, 2]), (1, 2)),
    (Tagged("t", 1), Tagged("u", 1)),
    (Tagged("t", 1), Tagged("t", 2)),
]


@pytest.mark.parametrize(("a", "b"), EQUAL)
def test_equal_values_hash_alike(a, b):
    assert a == b and not a != b
    assert hash(a) == hash(b)
    assert pickle.loads(pickle.dumps(a)) == a


@pytest.mark.parametrize(("a", "b"), UNEQUAL)
def test_unequal_values(a, b):
    assert a != b and b != a


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (Keyword("db/ident"), ":db/ident"),
        (Symbol("?e"), "?e"),
        (EntityId(5), "EntityId(5)"),
        (EdnList([1, "a"]), "EdnList([1, 'a'])"),
        (Tagged("t", [1]), "Tagged('t', [1])"),
    ],
)
def test_repr(value, text):
    assert repr(value) == text


@pytest.mark.parametrize(
    ("text", "namespace", "name"),
    [("db/ident", "db", "ident"), ("a/b/c", "a", "b/c"), ("x", None, "x"), ("/x", None, "/x"), ("x/", None, "x/")],
)
def test_keyword_parts(text, namespace, name):
    k = Keyword(text)
    assert (k.namespace, k.name) == (namespace, name)


@pytest.mark.parametrize("value", [Keyword("a"), Symbol("a"), EntityId(1), EdnList([]), Tagged("t", 1)])
def test_values_are_immutable(value):
    with pytest.raises(AttributeError):
        value.value = 2
    with pytest.raises(AttributeError):
        del value.value


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda: Keyword(1), TypeError),
        (lambda: Symbol(None), TypeError),
        (lambda: EntityId(-1), ValueError),
        (lambda: EntityId(True), TypeError),
        (lambda: EntityId(1.0), TypeError),
        (lambda: Tagged(1, 2), TypeError),
    ],
)
def test_invalid_construction(make, error):
    with pytest.raises(error):
        make()


ERROR_CLASSES = [
    "ConnectionFailedError",
    "AuthenticationError",
    "PermissionDeniedError",
    "ProtocolError",
    "QueryError",
    "TransactionError",
    "DecodeError",
    "StorageError",
    "FuelExhaustedError",
    "ClosedError",
]


@pytest.mark.parametrize("name", ERROR_CLASSES)
def test_error_classes(name):
    cls = getattr(errors, name)
    assert issubclass(cls, errors.ZetrelError) and issubclass(cls, Exception)
    e = cls("peer is closed", grpc_code=16)
    assert (str(e), e.message, e.grpc_code) == ("peer is closed", "peer is closed", 16)
    assert cls("m").grpc_code is None
    copy = pickle.loads(pickle.dumps(e))
    assert type(copy) is cls and (copy.message, copy.grpc_code) == ("peer is closed", 16)
    with pytest.raises(TypeError):
        cls("m", 16)  # grpc_code is keyword-only


def test_error_module_exports_exactly_the_classes():
    # The ten classes facade errors map to, their base, and the API's own
    # timeout errors.
    timeouts = ["OperationTimeoutError", "TransactionOutcomeUnknownError"]
    assert sorted(errors.__all__) == sorted(ERROR_CLASSES + ["ZetrelError"] + timeouts)
    assert issubclass(errors.TransactionOutcomeUnknownError, errors.OperationTimeoutError)
    assert issubclass(errors.OperationTimeoutError, TimeoutError)
