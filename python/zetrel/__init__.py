"""Zetrel peer library.

The native core lives in the extension module ``zetrel._zetrel_tabul``; this
package supplies the value classes, the exception classes and the user-facing
API around it.

The parts that need the native module (connecting, EDN text) are imported
on first use, so that the value and exception classes load without it (the
native module itself imports them while it starts).
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from zetrel import errors, values
from zetrel._api import Datom, DbStats, Explain, Profile
from zetrel.keyring import Keyring, KeySource
from zetrel.values import EdnList, EntityId, Keyword, Symbol, Tagged

if TYPE_CHECKING:
    from zetrel import edn
    from zetrel._client import AppliedTx, Changes, Connection, Database, Index, TxReport, connect, connect_remote

__all__ = [
    "AppliedTx",
    "Changes",
    "Connection",
    "Database",
    "Datom",
    "DbStats",
    "EdnList",
    "EntityId",
    "Explain",
    "Index",
    "KeySource",
    "Keyring",
    "Keyword",
    "Profile",
    "Symbol",
    "Tagged",
    "TxReport",
    "connect",
    "connect_remote",
    "edn",
    "errors",
    "values",
]

_FROM_CLIENT = {"AppliedTx", "Changes", "Connection", "Database", "Index", "TxReport", "connect", "connect_remote"}


def __getattr__(name: str) -> Any:
    if name in _FROM_CLIENT:
        value = getattr(importlib.import_module("zetrel._client"), name)
    elif name == "edn":
        value = importlib.import_module("zetrel.edn")
    else:
        raise AttributeError(f"module 'zetrel' has no attribute {name!r}")
    globals()[name] = value
    return value
