"""Zetrel peer library.

The native core lives in the extension module ``zetrel._zetrel_tabul``; this
package supplies the value classes, the exception classes and the user-facing
API around it.
"""

from zetrel import errors, values
from zetrel._api import Datom, DbStats
from zetrel.values import EdnList, EntityId, Keyword, Symbol, Tagged

__all__ = [
    "Datom",
    "DbStats",
    "EdnList",
    "EntityId",
    "Keyword",
    "Symbol",
    "Tagged",
    "errors",
    "values",
]
