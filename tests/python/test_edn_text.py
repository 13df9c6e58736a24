"""zetrel.edn: EDN text to Python values and back."""

import datetime as dt
import inspect
import math
import pickle
import uuid

import pytest

import zetrel
from zetrel import EdnList, EntityId, Keyword, Symbol, Tagged, _zetrel_tabul
from zetrel.edn import EdnError, dumps, loads

UTC = dt.timezone.utc
U = uuid.UUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8")


def test_package_exports_the_module():
    assert zetrel.edn.loads is loads
    assert "edn" in zetrel.__all__
    assert issubclass(EdnError, ValueError)
    assert str(inspect.signature(_zetrel_tabul._edn_loads)) == "(text)"
    assert str(inspect.signature(_zetrel_tabul._edn_dumps)) == "(value)"


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("nil", None),
        ("[true false]", [True, False]),
        ("-9223372036854775808", -(2**63)),
        ("42N", 42),
        ("[1.5 -2e3 ##Inf]", [1.5, -2000.0, math.inf]),
        (r'"tab\there \u00e9 \ud83d\ude00"', "tab\there é \U0001f600"),
        (r"[\a \newline \u00e9]", ["a", "\n", "é"]),
        (":db/ident", Keyword("db/ident")),
        ("?e", Symbol("?e")),
        ("(1 (2))", EdnList([1, EdnList([2])])),
        ("{:a {:b [1 {}]}, \"k\" nil}", {Keyword("a"): {Keyword("b"): [1, {}]}, "k": None}),
        ("#{1 :x #{}}", frozenset({1, Keyword("x"), frozenset()})),
        ("#my/point [1 2]", Tagged("my/point", [1, 2])),
        ('#inst "2020-01-02T04:04:05.123+01:00"', dt.datetime(2020, 1, 2, 3, 4, 5, 123000, tzinfo=UTC)),
        ('#inst "1969-12-31T23:59:59.999Z"', dt.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)),
        ('#uuid "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"', U),
        ("#eid 17592186045418", EntityId(17592186045418)),
        ('#bytes "00FF10"', b"\x00\xff\x10"),
        ("; comment\n[1 #_ 2 , 3]", [1, 3]),
    ],
)
def test_loads(text, expected):
    got = loads(text)
    assert got == expected
    assert type(got) is type(expected)


def test_loads_keeps_nan_and_negative_zero():
    assert math.isnan(loads("##NaN"))
    assert math.copysign(1.0, loads("-0.0")) == -1.0


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (None, "nil"),
        ([True, -7, 2.5, 1e16, -0.0], "[true -7 2.5 1e16 -0.0]"),
        ([math.nan, -math.inf], "[##NaN ##-Inf]"),
        ('say "hi"\\\n\t\x01 é', r'"say \"hi\"\\\n\t\u0001 é"'),
        (Keyword("person/name"), ":person/name"),
        (Symbol("?e"), "?e"),
        (EdnList([1, Symbol("x")]), "(1 x)"),
        ((1, [2, ()]), "[1 [2 []]]"),
        ({"b": 1, "a": {Keyword("k"): [1]}}, '{"a" {:k [1]}, "b" 1}'),
        ({3, 1, 2}, "#{1 2 3}"),
        (frozenset({Keyword("b"), Keyword("a")}), "#{:a :b}"),
        (Tagged("my/point", (1, 2)), "#my/point [1 2]"),
        (dt.datetime(2020, 1, 2, 4, 4, 5, 123456, tzinfo=dt.timezone(dt.timedelta(hours=1))),
         '#inst "2020-01-02T03:04:05.123Z"'),
        (U, '#uuid "6ba7b810-9dad-11d1-80b4-00c04fd430c8"'),
        (b"\x00\xff", '#bytes "00ff"'),
        (EntityId(42), "#eid 42"),
    ],
)
def test_dumps(value, text):
    assert dumps(value) == text


def test_round_trip_of_a_nested_document():
    value = {
        Keyword("db/id"): EntityId(17592186045418),
        Keyword("tx/data"): [
            {
                Keyword("person/name"): "Ivan \"Ваня\"\n",
                Keyword("person/born"): dt.datetime(1990, 5, 17, 8, 30, 0, 250000, tzinfo=UTC),
                Keyword("person/id"): U,
                Keyword("person/photo"): bytes(range(256)),
                Keyword("person/tags"): frozenset({Keyword("a"), "b", 3}),
                Keyword("person/score"): 0.1,
            },
            EdnList([Symbol("retract"), 1, Keyword("x"), None]),
            Tagged("custom", {EdnList([1, 2]): [frozenset()], 1.5: -1}),
        ],
    }
    text = dumps(value)
    back = loads(text)
    assert back == value
    assert dumps(back) == text


@pytest.mark.parametrize(
    ("text", "reason", "line", "column"),
    [
        ("", "unexpected end of input", 1, 1),
        ("[1\n 2\n     )", "unexpected )", 3, 6),
        ('["é" )', "unexpected )", 1, 6),
        ("{:a 1\n :b}", "map has an odd number of forms", 1, 1),
        ("{:a 1\n :a 2}", "duplicate map key", 2, 2),
        ("#{1 2 1}", "duplicate set element", 1, 7),
        ("[9223372036854775808]", "integer out of range", 1, 2),
        ('"open', "unterminated string", 1, 1),
        ("1 2", "unexpected text after the value", 1, 3),
        ("#inst \"yesterday\"", "invalid #inst timestamp", 1, 7),
        ("#eid -1", "#eid needs a non-negative integer", 1, 6),
    ],
)
def test_loads_errors_carry_line_and_column(text, reason, line, column):
    with pytest.raises(EdnError) as raised:
        loads(text)
    error = raised.value
    assert (error.reason, error.line, error.column) == (reason, line, column)
    assert str(error) == f"{reason} at line {line}, column {column}"
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.reason, copy.line, copy.column) == (EdnError, reason, line, column)


def test_deep_nesting_is_an_edn_error_not_a_recursion_error():
    assert loads("[" * 512 + "]" * 512) is not None
    for text in ("[" * 100_000, "#_" * 100_000 + "1", "#t " * 100_000 + "1"):
        with pytest.raises(EdnError) as raised:
            loads(text)
        assert raised.value.reason == "nesting deeper than 512 levels"
    value = []
    for _ in range(600):
        value = [value]
    with pytest.raises(ValueError, match="^nesting deeper than 512 levels$"):
        dumps(value)


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (Keyword("a b"), ValueError, 'keyword "a b" has no EDN text form'),
        (Symbol("nil"), ValueError, 'symbol "nil" has no EDN text form'),
        (Tagged("1x", 1), ValueError, 'tag "1x" has no EDN text form'),
        ({1: "a", Index(1): "b"}, ValueError, "map has duplicate keys"),
        (dt.datetime(2020, 1, 1), ValueError, "naive datetime has no time zone"),
        (object(), TypeError, "unsupported Zetrel boundary value: object"),
    ],
)
def test_dumps_errors(value, error, message):
    with pytest.raises(error) as raised:
        dumps(value)
    assert str(raised.value).startswith(message)


def test_loads_takes_only_str():
    with pytest.raises(TypeError, match="^EDN text must be str, not bytes$"):
        loads(b"1")
