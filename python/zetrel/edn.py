"""EDN text: reading it into Python values and writing Python values as EDN.

The values are those of the Zetrel boundary (see ``zetrel.values``):

==========================  ==========================================
EDN                         Python
==========================  ==========================================
nil, true, false            None, True, False
42, 1.5, ##Inf, ##NaN       int (signed 64-bit), float
"text", \\c                 str (a character reads as a one-letter str)
:ns/name, sym               Keyword, Symbol
(...)                       EdnList
[...]                       list (tuples are written as vectors too)
{...}                       dict
#{...}                      frozenset (sets are written as sets too)
#tag value                  Tagged
#inst "...", #uuid "..."    aware datetime in UTC, UUID
#eid 42, #bytes "00ff"      EntityId, bytes
==========================  ==========================================

``#inst`` reads any RFC 3339 offset and keeps milliseconds; ``dumps`` writes
instants in UTC with milliseconds. Integers with the ``N`` suffix are read
when they fit 64 bits; ``M`` decimals are not supported. A map with a
repeated key, a set with a repeated element and nesting deeper than 512
levels are errors, both when reading and when writing.

Reading and writing run natively, at tens of megabytes of text per second.
"""

from __future__ import annotations

from typing import Any

from zetrel._zetrel_tabul import _edn_dumps, _edn_loads

__all__ = ["EdnError", "dumps", "loads"]


class EdnError(ValueError):
    """EDN text that could not be read.

    ``reason`` says what was wrong; ``line`` and ``column`` (both from 1,
    columns counted in characters) say where reading stopped. The message is
    ``"<reason> at line <line>, column <column>"``.
    """

    def __init__(self, reason: str, line: int, column: int) -> None:
        super().__init__(f"{reason} at line {line}, column {column}")
        self.reason = reason
        self.line = line
        self.column = column

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.reason, self.line, self.column))


def loads(text: str) -> Any:
    """Reads the one EDN value in ``text`` (whitespace, comments and
    ``#_`` discards may surround it).

    Raises ``EdnError`` for text that is not one EDN value, ``TypeError`` when
    ``text`` is not a str, and ``ValueError`` for a value Python cannot hold
    (a datetime outside its years, for instance).
    """
    return _edn_loads(text)


def dumps(value: Any) -> str:
    """Writes ``value`` as EDN text on one line; ``loads`` reads it back.

    Dictionaries and sets are written in a fixed order, so equal values give
    equal texts. Raises ``TypeError`` for a value with no boundary form and
    ``ValueError`` for one with no EDN text (equal keys after conversion, a
    name that would read back differently, nesting deeper than 512 levels).
    """
    return _edn_dumps(value)
