"""Records and helpers that the native module builds results with."""

from __future__ import annotations

import datetime as _dt
from typing import Any, NamedTuple

__all__ = ["Datom", "DbStats", "Explain", "Profile", "_TxReportData", "_unix_millis"]


class Datom(NamedTuple):
    """One fact: entity, attribute, value, transaction and whether it was added."""

    e: int
    a: int
    v: Any
    tx: int
    added: bool


class DbStats(NamedTuple):
    """Statistics of a database value."""

    basis_t: int
    datom_count: int
    entity_count: int
    attribute_count: int


class _TxReportData(NamedTuple):
    """What a transaction returns before the package wraps it."""

    basis_before: int
    basis_t: int
    tx_instant: _dt.datetime
    tempids: dict[str, int]
    db_after: Any


_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_MS = _dt.timedelta(milliseconds=1)


def _unix_millis(value: _dt.datetime) -> int:
    """Milliseconds since the Unix epoch, rounded towards minus infinity.

    An aware datetime is converted from its own time zone. A naive datetime is
    refused with ``ValueError``: guessing between local time and UTC would
    silently store a wrong instant, so callers must say which one they mean.
    """
    if value.tzinfo is None or value.utcoffset() is None:
        raise ValueError(
            "naive datetime has no time zone; attach one, e.g. tzinfo=datetime.timezone.utc"
        )
    return (value - _EPOCH) // _MS


# ---- explain and profile ----------------------------------------------------

# Fields whose values are query text: shown as EDN text, not as values.
_TEXT_FIELDS = frozenset({"clause", "key"})


def _plain(value: Any, field: str | None = None) -> Any:
    """The native report as plain data: keyword keys and keywords become
    strings (``rows-in`` becomes ``rows_in``), clauses and rule keys EDN text."""
    from zetrel.values import Keyword, Symbol

    if field in _TEXT_FIELDS:
        from zetrel import edn

        return edn.dumps(value)
    if isinstance(value, dict):
        out: dict[str, Any] = {}
        for k, v in value.items():
            name = k.value.replace("-", "_") if isinstance(k, Keyword) else str(k)
            out[name] = _plain(v, name)
        return out
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if isinstance(value, (Keyword, Symbol)):
        return value.value
    return value


def _table(header: list[str], rows: list[list[str]], right: set[int]) -> list[str]:
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]

    def line(cells: list[str]) -> str:
        return "  ".join(c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    return [line(header), *(line(r) for r in rows)]


class Explain(dict[str, Any]):
    """What the planner will do with a query, as plain data:

    ``where``: the :where list in run order, ``{"bound": [...], "clauses": [...]}``;
    each clause has ``position`` (in the query text), ``clause`` (EDN text),
    ``tier`` and ``estimate``, and ``pattern`` (``source``, ``index``,
    ``prefix``, ``bound``), ``rule_call`` (``rule``, ``bound`` per argument) or
    ``bodies`` (the lists of a ``not`` or ``or``) where they apply.
    ``rules``: each rule as called with one pattern of bound arguments,
    ``{"rule", "bound", "definitions": [list, ...]}``.

    ``str()`` gives a table.
    """

    @classmethod
    def _from_native(cls, report: Any) -> Explain:
        return cls(_plain(report))

    def __str__(self) -> str:
        lines = ["where, bound on entry: " + (" ".join(self["where"]["bound"]) or "nothing")]
        lines += _explain_rows(self["where"])
        for rule in self["rules"]:
            mask = " ".join("bound" if b else "free" for b in rule["bound"])
            for n, definition in enumerate(rule["definitions"], 1):
                lines.append("")
                lines.append(f"rule {rule['rule']} ({mask}), definition {n}")
                lines += _explain_rows(definition)
        return "\n".join(lines)


def _explain_rows(listing: dict[str, Any]) -> list[str]:
    rows: list[list[str]] = []

    def add(clauses: list[dict[str, Any]], depth: int) -> None:
        for c in clauses:
            plan = ""
            if "pattern" in c:
                p = c["pattern"]
                plan = f"{p['index']} on {' '.join(p['prefix']) or 'nothing'}"
            elif "rule_call" in c:
                plan = "args " + " ".join("bound" if b else "free" for b in c["rule_call"]["bound"])
            rows.append([str(len(rows) + 1), "  " * depth + c["clause"], str(c["tier"]), str(c["estimate"]), plan])
            for body in c.get("bodies", []):
                add(body["clauses"], depth + 1)

    add(listing["clauses"], 0)
    return _table(["#", "clause", "tier", "estimate", "scan"], rows, {0, 2, 3})


class Profile(dict[str, Any]):
    """What running a query did, as plain data:

    ``clauses``: every clause in the order it first ran, with ``clause`` (EDN
    text), ``depth`` and ``parent`` (nesting), ``runs``, ``rows_in``,
    ``rows_out``, ``datoms`` (examined), ``fuel`` and ``ns``, each the
    clause's own, not counting the lists nested under it. ``rule_keys``: per
    rule call key (EDN text, ``_`` where unbound) its ``calls``, fixpoint
    ``passes`` and the ``fuel`` the passes cost. ``datoms``, ``fuel``,
    ``rows`` and ``ns``: the run's totals (fuel equals what the query uses).
    ``result``: the query's result.

    ``str()`` gives a table.
    """

    @classmethod
    def _from_native(cls, report: Any) -> Profile:
        result = report.pop(_result_key(), None)
        out = cls(_plain(report))
        out["result"] = result
        return out

    def __str__(self) -> str:
        rows = [
            [
                str(n),
                "  " * c["depth"] + c["clause"],
                str(c["runs"]),
                str(c["rows_in"]),
                str(c["rows_out"]),
                str(c["datoms"]),
                str(c["fuel"]),
                f"{c['ns'] / 1e6:.3f}",
            ]
            for n, c in enumerate(self["clauses"], 1)
        ]
        rows.append(["", "total", "", "", str(self["rows"]), str(self["datoms"]), str(self["fuel"]), f"{self['ns'] / 1e6:.3f}"])
        lines = _table(["#", "clause", "runs", "rows in", "rows out", "datoms", "fuel", "ms"], rows, {0, 2, 3, 4, 5, 6, 7})
        if self["rule_keys"]:
            lines.append("")
            keys = [[k["key"], str(k["calls"]), str(k["passes"]), str(k["fuel"])] for k in self["rule_keys"]]
            lines += _table(["rule call", "calls", "passes", "fuel"], keys, {1, 2, 3})
        return "\n".join(lines)


def _result_key() -> Any:
    from zetrel.values import Keyword

    return Keyword("result")
