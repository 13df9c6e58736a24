"""Sends a nested Python value through the native boundary and back.

The value is converted to the boundary's EDN tree, encoded with the payload
codec, decoded, re-encoded and decoded again, and converted back to Python.
What comes back equals what went in, except that tuples come back as lists,
sets as frozensets, dictionaries in key order and datetimes in UTC.
"""

import datetime as dt
import pprint
import uuid

from zetrel import EdnList, EntityId, Keyword, Symbol, Tagged
from zetrel._zetrel_tabul import _roundtrip, _storage_backends

value = {
    Keyword("person/name"): "Ivan",
    Keyword("person/age"): 42,
    Keyword("person/rating"): 4.5,
    Keyword("person/sex"): Keyword("male"),
    Keyword("person/follows"): [EntityId(2 * 2**42 + 2), EntityId(2 * 2**42 + 3)],
    Keyword("person/tags"): {"admin", "staff"},
    Keyword("person/born"): dt.datetime(1982, 4, 1, 9, 30, tzinfo=dt.timezone(dt.timedelta(hours=3))),
    Keyword("person/id"): uuid.UUID("12345678-9abc-def0-1234-56789abcdef0"),
    Keyword("person/avatar"): b"\x89PNG",
    Keyword("person/location"): Tagged("geo", (55.75, 37.62)),
    "query": EdnList([Symbol("find"), Symbol("?e")]),
    "nothing": None,
}

back = _roundtrip(value)
pprint.pprint(back, width=100, sort_dicts=False)
print("storage backends:", _storage_backends())

expected = dict(value)
expected[Keyword("person/tags")] = frozenset({"admin", "staff"})
expected[Keyword("person/location")] = Tagged("geo", [55.75, 37.62])
print("same value back:", back == expected)
