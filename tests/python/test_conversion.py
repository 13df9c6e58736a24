"""Python values through the native boundary and back (``_roundtrip``).

Every value makes the whole trip: Python -> boundary tree -> payload bytes ->
tree -> payload bytes -> tree -> Python, so these tests observe both
conversion directions and the codec between them.
"""

import datetime as dt
import math
import struct
import subprocess
import sys
import textwrap
import uuid

import pytest

from zetrel._zetrel_tabul import _roundtrip
from zetrel.values import EdnList, EntityId, Keyword, Symbol, Tagged

UTC = dt.timezone.utc


class Index:
    """Only integer feature: ``__index__``."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class BrokenIndex:
    def __index__(self):
        raise RuntimeError("no index today")


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class SetSub(set):
    pass


class KeywordSub(Keyword):
    """Equal to no plain Keyword in Python, but the same keyword at the boundary."""

    def __hash__(self):
        return hash(("sub", self.value))


class Outer:
    class Inner:
        pass


def same(a, b):
    """Equal, and of exactly the same types all the way down (floats by bits)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, EdnList):
        return same(list(a.items), list(b.items))
    if isinstance(a, Tagged):
        return a.tag == b.tag and same(a.value, b.value)
    if isinstance(a, dt.datetime):
        return a == b and a.tzinfo is b.tzinfo
    return a == b


NOW = dt.datetime(2024, 5, 17, 8, 30, 15, 123000, tzinfo=UTC)
SAMPLE_UUID = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")

# (input, what comes back)
ROUNDTRIPS = [
    pytest.param(None, None, id="none"),
    pytest.param(True, True, id="true"),
    pytest.param(False, False, id="false"),
    pytest.param(0, 0, id="zero"),
    pytest.param(-1, -1, id="minus-one"),
    pytest.param(2**63 - 1, 2**63 - 1, id="int-max"),
    pytest.param(-(2**63), -(2**63), id="int-min"),
    pytest.param(IntSub(7), 7, id="int-subclass"),
    pytest.param(Index(1), 1, id="index-only"),
    pytest.param(Index(-(2**63)), -(2**63), id="index-min"),
    pytest.param(1.5, 1.5, id="float"),
    pytest.param(FloatSub(2.5), 2.5, id="float-subclass"),
    pytest.param(-0.0, -0.0, id="negative-zero"),
    pytest.param(math.inf, math.inf, id="inf"),
    pytest.param(-math.inf, -math.inf, id="minus-inf"),
    pytest.param(5e-324, 5e-324, id="denormal"),
    pytest.param("", "", id="empty-str"),
    pytest.param("héllo, wörld € 😀\n\t\"'\\", "héllo, wörld € 😀\n\t\"'\\", id="unicode-str"),
    pytest.param("a\x00b", "a\x00b", id="nul-in-str"),
    pytest.param(StrSub("sub"), "sub", id="str-subclass"),
    pytest.param(b"\x00\xff", b"\x00\xff", id="bytes"),
    pytest.param(b"", b"", id="empty-bytes"),
    pytest.param(bytes(range(256)), bytes(range(256)), id="all-bytes"),
    pytest.param(BytesSub(b"\x01"), b"\x01", id="bytes-subclass"),
    pytest.param(Keyword("db/ident"), Keyword("db/ident"), id="keyword-ns"),
    pytest.param(Keyword("name"), Keyword("name"), id="keyword-bare"),
    pytest.param(Keyword("a/b/c"), Keyword("a/b/c"), id="keyword-two-slashes"),
    pytest.param(Keyword("/x"), Keyword("/x"), id="keyword-leading-slash"),
    pytest.param(KeywordSub("k/v"), Keyword("k/v"), id="keyword-subclass"),
    pytest.param(Symbol("?e"), Symbol("?e"), id="symbol"),
    pytest.param(Symbol("clojure.core/max"), Symbol("clojure.core/max"), id="symbol-ns"),
    pytest.param(EntityId(0), EntityId(0), id="eid-zero"),
    pytest.param(EntityId(2**63 - 1), EntityId(2**63 - 1), id="eid-max"),
    pytest.param(EdnList([1, "a", [2]]), EdnList([1, "a", [2]]), id="edn-list"),
    pytest.param(EdnList([]), EdnList([]), id="edn-list-empty"),
    pytest.param(Tagged("my/tag", [1, 2]), Tagged("my/tag", [1, 2]), id="tagged"),
    pytest.param(Tagged("Inst", 5), Tagged("Inst", 5), id="tagged-case-differs"),
    pytest.param(Tagged("t", Tagged("u", b"\x01")), Tagged("t", Tagged("u", b"\x01")), id="tagged-nested"),
    pytest.param(NOW, NOW, id="datetime-utc"),
    pytest.param(
        dt.datetime(1970, 1, 1, tzinfo=UTC), dt.datetime(1970, 1, 1, tzinfo=UTC), id="datetime-epoch"
    ),
    pytest.param(
        dt.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC),
        dt.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC),
        id="datetime-minus-one-ms",
    ),
    pytest.param(
        dt.datetime(1960, 3, 1, 0, 0, 0, 1000, tzinfo=UTC),
        dt.datetime(1960, 3, 1, 0, 0, 0, 1000, tzinfo=UTC),
        id="datetime-negative-millis",
    ),
    pytest.param(
        dt.datetime(2024, 1, 1, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
        dt.datetime(2024, 1, 1, 6, 30, tzinfo=UTC),
        id="datetime-other-zone-becomes-utc",
    ),
    pytest.param(
        dt.datetime(2024, 1, 1, 0, 0, 0, 999999, tzinfo=UTC),
        dt.datetime(2024, 1, 1, 0, 0, 0, 999000, tzinfo=UTC),
        id="datetime-truncated-to-millis",
    ),
    pytest.param(
        dt.datetime(1969, 12, 31, 23, 59, 59, 999500, tzinfo=UTC),
        dt.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC),
        id="datetime-floors-before-epoch",
    ),
    pytest.param(
        dt.datetime(1, 1, 1, tzinfo=UTC), dt.datetime(1, 1, 1, tzinfo=UTC), id="datetime-year-1"
    ),
    pytest.param(
        dt.datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=UTC),
        dt.datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=UTC),
        id="datetime-year-9999",
    ),
    pytest.param(SAMPLE_UUID, SAMPLE_UUID, id="uuid"),
    pytest.param(uuid.UUID(int=0), uuid.UUID(int=0), id="uuid-nil"),
    pytest.param({2: "b", 1: "a"}, {1: "a", 2: "b"}, id="dict-sorted-by-key"),
    pytest.param(
        {"b": 1, Keyword("a"): 2, 2.5: 3, 1: 4, None: 5, False: 6},
        {None: 5, False: 6, 1: 4, 2.5: 3, "b": 1, Keyword("a"): 2},
        id="dict-keys-by-variant-rank",
    ),
    pytest.param(
        {Keyword("x/b"): 1, Keyword("a"): 2, Keyword("x/a"): 3, Keyword("y/a"): 4},
        {Keyword("a"): 2, Keyword("x/a"): 3, Keyword("x/b"): 1, Keyword("y/a"): 4},
        id="dict-keyword-keys",
    ),
    pytest.param({}, {}, id="dict-empty"),
    pytest.param(DictSub(z=1, a=2), {"a": 2, "z": 1}, id="dict-subclass"),
    pytest.param({frozenset({2, 1}): "s"}, {frozenset({1, 2}): "s"}, id="dict-frozenset-key"),
    pytest.param([1, [2, [3]]], [1, [2, [3]]], id="list"),
    pytest.param(ListSub([1]), [1], id="list-subclass"),
    pytest.param((1, 2), [1, 2], id="tuple-becomes-list"),
    pytest.param(TupleSub((1,)), [1], id="tuple-subclass"),
    pytest.param((), [], id="tuple-empty"),
    pytest.param({3, 1, 2}, frozenset({1, 2, 3}), id="set"),
    pytest.param(frozenset({"b", "a"}), frozenset({"a", "b"}), id="frozenset"),
    pytest.param(SetSub({1}), frozenset({1}), id="set-subclass"),
    pytest.param(set(), frozenset(), id="set-empty"),
    pytest.param({Index(1), 1}, frozenset({1}), id="set-equal-at-boundary"),
    pytest.param(
        {Keyword("person/name"): "Ivan", Keyword("person/follows"): [EntityId(3), EntityId(4)],
         Keyword("person/tags"): {Keyword("a"), Keyword("b")}, "when": NOW, "blob": b"\xca\xfe",
         "id": SAMPLE_UUID, "meta": Tagged("m", EdnList([None, True, 1.25]))},
        {"blob": b"\xca\xfe", "id": SAMPLE_UUID, "meta": Tagged("m", EdnList([None, True, 1.25])),
         "when": NOW, Keyword("person/follows"): [EntityId(3), EntityId(4)],
         Keyword("person/name"): "Ivan", Keyword("person/tags"): frozenset({Keyword("a"), Keyword("b")})},
        id="nested",
    ),
]


@pytest.mark.parametrize(("value", "expected"), ROUNDTRIPS)
def test_roundtrip(value, expected):
    assert same(_roundtrip(value), expected)


def test_nan_keeps_its_bits():
    for bits in (0x7FF8000000000000, 0xFFF8000000000001, 0x7FF0000000000001):
        nan = struct.unpack("<d", struct.pack("<Q", bits))[0]
        back = _roundtrip(nan)
        assert math.isnan(back)
        assert struct.pack("<d", back) == struct.pack("<d", nan)


def test_bool_is_not_an_integer_at_the_boundary():
    back = _roundtrip([True, 1, Index(1), False, 0])
    assert back == [True, 1, 1, False, 0]
    assert [type(x) for x in back] == [bool, int, int, bool, int]
    # As map keys, booleans sort before every integer.
    assert list(_roundtrip({1: "one", False: "no"})) == [False, 1]


def test_equal_boundary_keys_keep_iteration_order():
    # KeywordSub("a") and Keyword("a") are distinct Python keys but the same
    # boundary keyword: the map keeps both pairs in iteration order, and
    # building the dict back lets the later one win.
    assert same(_roundtrip({Keyword("a"): 1, KeywordSub("a"): 2}), {Keyword("a"): 2})
    assert same(_roundtrip({KeywordSub("a"): 2, Keyword("a"): 1}), {Keyword("a"): 1})
    assert same(_roundtrip({KeywordSub("a"), Keyword("a")}), frozenset({Keyword("a")}))


def test_large_collections_are_sorted():
    # Above the small-input threshold the sort is a merge sort: check it on
    # shuffled input with repeated keys.
    keys = [(i * 7919) % 1000 for i in range(1000)]
    assert list(_roundtrip(dict.fromkeys(keys, 0))) == sorted(set(keys))
    assert sorted(_roundtrip(set(keys + keys))) == sorted(set(keys))
    words = {f"w{(i * 31) % 97:02d}": i for i in range(97)}
    assert list(_roundtrip(words)) == sorted(words)


def test_keyword_parts_survive():
    back = _roundtrip(Keyword("db/ident"))
    assert (back.value, back.namespace, back.name) == ("db/ident", "db", "ident")


def test_keywords_in_a_result_may_share_one_object():
    back = _roundtrip([Keyword("k"), Keyword("k"), {Keyword("k"): Keyword("k")}])
    assert back[0] == back[1] == Keyword("k")
    assert type(back[0]) is Keyword


def test_datetime_comes_back_aware_in_utc():
    back = _roundtrip(dt.datetime(2000, 6, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=-7))))
    assert back.tzinfo is UTC
    assert back == dt.datetime(2000, 6, 1, 19, tzinfo=UTC)


class DateTimeSub(dt.datetime):
    pass


def test_datetime_subclass_is_an_instant():
    back = _roundtrip(DateTimeSub(2020, 2, 29, tzinfo=UTC))
    assert type(back) is dt.datetime and back == dt.datetime(2020, 2, 29, tzinfo=UTC)


def _entity_id_holding(n):
    e = object.__new__(EntityId)
    object.__setattr__(e, "value", n)
    return e


def _keyword_holding(v):
    k = object.__new__(Keyword)
    object.__setattr__(k, "value", v)
    return k


class TagRaises(Tagged):
    def __init__(self):
        object.__setattr__(self, "value", 1)

    @property
    def tag(self):
        raise AttributeError("no tag here")


# (input, exception type, exact message or None when the interpreter words it)
FAILURES = [
    pytest.param(2**63, TypeError, "unsupported Zetrel boundary value: int", id="int-above-range"),
    pytest.param(-(2**63) - 1, TypeError, "unsupported Zetrel boundary value: int", id="int-below-range"),
    pytest.param(Index(2**64), TypeError, "unsupported Zetrel boundary value: Index", id="index-out-of-range"),
    pytest.param(BrokenIndex(), TypeError, "unsupported Zetrel boundary value: BrokenIndex", id="index-raises"),
    pytest.param(bytearray(b"x"), TypeError, "unsupported Zetrel boundary value: bytearray", id="bytearray"),
    pytest.param(memoryview(b"x"), TypeError, "unsupported Zetrel boundary value: memoryview", id="memoryview"),
    pytest.param(dt.date(2020, 1, 1), TypeError, "unsupported Zetrel boundary value: date", id="date"),
    pytest.param(dt.timedelta(1), TypeError, "unsupported Zetrel boundary value: timedelta", id="timedelta"),
    pytest.param(1j, TypeError, "unsupported Zetrel boundary value: complex", id="complex"),
    pytest.param(object(), TypeError, "unsupported Zetrel boundary value: object", id="object"),
    pytest.param(Outer.Inner(), TypeError, "unsupported Zetrel boundary value: Outer.Inner", id="qualname"),
    pytest.param({"k": [1, {2}, object()]}, TypeError, "unsupported Zetrel boundary value: object", id="deep-element"),
    pytest.param(EntityId(2**63), OverflowError, "entity id exceeds the boundary range", id="eid-2**63"),
    pytest.param(EntityId(2**64 - 1), OverflowError, "entity id exceeds the boundary range", id="eid-u64-max"),
    pytest.param(_entity_id_holding(-1), OverflowError, None, id="eid-negative"),
    pytest.param(_entity_id_holding(2**64), OverflowError, None, id="eid-above-u64"),
    pytest.param(_entity_id_holding("3"), TypeError, None, id="eid-not-int"),
    pytest.param(_keyword_holding(5), TypeError, None, id="keyword-value-not-str"),
    pytest.param(TagRaises(), AttributeError, "no tag here", id="tag-attribute-missing"),
    pytest.param("\ud800", UnicodeEncodeError, None, id="lone-surrogate"),
    pytest.param(
        dt.datetime(2024, 1, 1), ValueError,
        "naive datetime has no time zone; attach one, e.g. tzinfo=datetime.timezone.utc", id="naive-datetime",
    ),
    pytest.param({(1, 2): "a"}, TypeError, "unhashable type: 'list'", id="vector-map-key"),
    pytest.param({(1,), 2}, TypeError, "unhashable type: 'list'", id="vector-set-element"),
] + [
    pytest.param(
        Tagged(tag, "x"), ValueError, f'tag "{tag}" is reserved for a dedicated Zetrel boundary type',
        id=f"reserved-tag-{tag}",
    )
    for tag in ("eid", "inst", "uuid", "bytes")
]


@pytest.mark.parametrize(("value", "error", "message"), FAILURES)
def test_conversion_failure(value, error, message):
    with pytest.raises(error) as raised:
        _roundtrip(value)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message


def test_reserved_tag_inside_a_structure_fails_the_whole_value():
    with pytest.raises(ValueError, match='^tag "bytes" is reserved'):
        _roundtrip([1, {"k": Tagged("bytes", "00")}])


def test_tagged_payload_is_any_boundary_value():
    value = Tagged("point", {Keyword("x"): 1.5, Keyword("y"): EntityId(9)})
    assert same(_roundtrip(value), value)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: (lambda l: (l.append(l), l)[1])([]), id="list-in-itself"),
        pytest.param(lambda: (lambda d: (d.__setitem__("self", d), d)[1])({}), id="dict-in-itself"),
        pytest.param(lambda: (lambda l: (l.append(Tagged("t", l)), l)[1])([]), id="through-tagged"),
        pytest.param(lambda: (lambda l: (l.append(EdnList([l])), l)[1])([]), id="through-edn-list"),
    ],
)
def test_self_containing_values_raise_recursion_error(make):
    with pytest.raises(RecursionError):
        _roundtrip(make())


def test_deep_but_finite_nesting_converts():
    value = 0
    for _ in range(200):
        value = [value]
    back = _roundtrip(value)
    for _ in range(200):
        back = back[0]
    assert back == 0


def test_nesting_beyond_the_recursion_limit_raises_recursion_error():
    value = 0
    for _ in range(sys.getrecursionlimit() + 10):
        value = [value]
    with pytest.raises(RecursionError):
        _roundtrip(value)


def test_input_is_not_changed():
    value = {"b": [3, 2, 1], "a": {2, 1}}
    snapshot = repr(value)
    _roundtrip(value)
    assert repr(value) == snapshot


def test_failed_runtime_lookup_is_raised_and_retried():
    # The Python classes are looked up on the first conversion that needs
    # them. A failing lookup raises its own error, caches nothing, and the
    # next conversion tries again. Runs in a fresh interpreter so that the
    # process-wide cache starts empty.
    script = textwrap.dedent(
        """
        import sys
        import zetrel
        from zetrel._zetrel_tabul import _roundtrip

        api = sys.modules["zetrel._api"]
        sys.modules["zetrel._api"] = None  # importing it now fails
        assert _roundtrip(5) == 5  # scalars need no lookup
        try:
            _roundtrip([1])
        except ImportError as e:
            print("ImportError", "zetrel._api" in str(e))
        sys.modules["zetrel._api"] = api
        print(_roundtrip([1, zetrel.Keyword("k")]))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.split("\n")[:2] == ["ImportError True", "[1, :k]"]


def test_value_the_codec_refuses_raises_decode_error():
    # With a raised recursion limit Python can hand over a value nested more
    # deeply than the payload codec accepts; its refusal surfaces as the
    # facade's decode error.
    from zetrel.errors import DecodeError

    value = 0
    for _ in range(1100):
        value = [value]
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(5000)
    try:
        with pytest.raises(DecodeError) as raised:
            _roundtrip(value)
    finally:
        sys.setrecursionlimit(limit)
    assert (str(raised.value), raised.value.grpc_code) == ("wire length out of range", None)


def test_no_references_are_leaked():
    # Every rule in both directions, and failures at several depths: a
    # reference leaked per call would grow traced memory with the number of
    # calls.
    import gc
    import tracemalloc

    value = {
        Keyword("a/b"): [1, IntSub(2), Index(3), 2.5, "x" * 40, b"\x00\xff", {3, 4}, (5,), EntityId(9),
                         EdnList([Symbol("s")]), Tagged("t", None), NOW, SAMPLE_UUID],
        "k": {Keyword("q"): Keyword("q"), None: frozenset({Keyword("q")})},
    }
    bad = [[1, 2, {"k": object()}], {(1, 2): 1}, Tagged("inst", 1), EntityId(2**63), 2**70,
           dt.datetime(2020, 1, 1), BrokenIndex()]

    def run(n):
        for _ in range(n):
            _roundtrip(value)
            for b in bad:
                with pytest.raises(Exception):
                    _roundtrip(b)
            loop = []
            loop.append(loop)
            with pytest.raises(RecursionError):
                _roundtrip(loop)

    run(20)
    gc.collect()
    # Only memory allocated on behalf of this file's calls counts: runtime
    # threads may create their own thread states meanwhile (finishing work a
    # previous test left in flight), which is no leak of the conversions.
    mine = [tracemalloc.Filter(True, __file__)]

    def traced() -> int:
        return sum(stat.size for stat in tracemalloc.take_snapshot().filter_traces(mine).statistics("filename"))

    tracemalloc.start()
    try:
        before = traced()
        run(2000)
        gc.collect()
        grown = traced() - before
    finally:
        tracemalloc.stop()
    assert grown < 16 * 1024, f"traced memory grew by {grown} bytes over 2000 rounds"
