"""Type stubs of the native extension module."""

import asyncio
import datetime
from collections.abc import Sequence
from typing import Any, Protocol, final

from zetrel._api import Datom, DbStats, _TxReportData

class _View(Protocol):
    @property
    def kind(self) -> str: ...
    @property
    def value(self) -> Any: ...

_Bytes = bytes | bytearray | memoryview | Sequence[int]

def connect_remote(
    endpoint: str,
    *,
    database: str,
    token: str | None = None,
    tls: bool = False,
    tls_ca: _Bytes | None = None,
    tls_domain: str | None = None,
) -> asyncio.Future[_PeerBackend]: ...
def connect_local(
    endpoints: Sequence[str],
    *,
    database: str,
    token: str | None = None,
    tls: bool = False,
    tls_ca: _Bytes | None = None,
    tls_domain: str | None = None,
    direct_storage: bool = False,
    segment_cache_directory: str | None = None,
    segment_cache_capacity_bytes: int | None = None,
    segment_cache_memory_bytes: int | None = None,
) -> asyncio.Future[_PeerBackend]: ...
def _roundtrip(value: Any) -> Any: ...
def _storage_backends() -> list[str]: ...
def _discover_storage_backend(
    endpoints: Sequence[str],
    *,
    database: str,
    token: str | None = None,
    tls: bool = False,
    tls_ca: _Bytes | None = None,
    tls_domain: str | None = None,
) -> asyncio.Future[str]: ...
def _connect_local_keyed(
    keyring: Any,
    endpoints: Sequence[str],
    *,
    database: str,
    token: str | None = None,
    tls: bool = False,
    tls_ca: _Bytes | None = None,
    tls_domain: str | None = None,
    direct_storage: bool = False,
    segment_cache_directory: str | None = None,
    segment_cache_capacity_bytes: int | None = None,
    segment_cache_memory_bytes: int | None = None,
) -> asyncio.Future[_PeerBackend]: ...
def _edn_loads(text: str) -> Any: ...
def _edn_dumps(value: Any) -> str: ...

_FeedReport = tuple[int, int, datetime.datetime, list[Datom], _DbBackend, tuple[int, int]]

@final
class _PeerBackend:
    @property
    def database_name(self) -> str: ...
    def db(self) -> asyncio.Future[_DbBackend]: ...
    def sync(self) -> asyncio.Future[_DbBackend]: ...
    def transact(self, tx_data: Any) -> asyncio.Future[_TxReportData]: ...
    def close(self) -> asyncio.Future[None]: ...
    def _db_now(self) -> _DbBackend: ...
    def _feed_start(self) -> tuple[int, int]: ...
    def _next_transaction(self, t: int, position: int) -> asyncio.Future[_FeedReport]: ...

@final
class _DbBackend:
    @property
    def database_name(self) -> str: ...
    def query(self, view: _View, query: Any, args: tuple[Any, ...], fuel: int | None = None) -> asyncio.Future[Any]: ...
    def explain(self, view: _View, query: Any, args: tuple[Any, ...], fuel: int | None = None) -> asyncio.Future[Any]: ...
    def profile(self, view: _View, query: Any, args: tuple[Any, ...], fuel: int | None = None) -> asyncio.Future[Any]: ...
    def pull(self, view: _View, pattern: Any, entity: Any) -> asyncio.Future[Any]: ...
    def datoms(self, view: _View, index: Any, components: tuple[Any, ...], limit: int) -> asyncio.Future[list[Datom]]: ...
    def stats(self, view: _View) -> asyncio.Future[DbStats]: ...
