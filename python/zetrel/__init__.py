"""Zetrel peer library.

The native core lives in the extension module ``zetrel._zetrel_tabul``; this
package supplies the value classes, the exception classes and the user-facing
API around it.
"""

from zetrel import errors, values
from zetrel._api import Datom, DbStats
from zetrel._client import Connection, Database, Index, TxReport, connect, connect_remote
from zetrel.values import EdnList, EntityId, Keyword, Symbol, Tagged

__all__ = [
    "Connection",
    "Database",
    "Datom",
    "DbStats",
    "EdnList",
    "EntityId",
    "Index",
    "Keyword",
    "Symbol",
    "Tagged",
    "TxReport",
    "connect",
    "connect_remote",
    "errors",
    "values",
]
