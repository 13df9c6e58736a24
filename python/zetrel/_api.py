"""Records and helpers that the native module builds results with."""

from __future__ import annotations

import datetime as _dt
from typing import Any, NamedTuple

__all__ = ["Datom", "DbStats", "_TxReportData", "_unix_millis"]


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
