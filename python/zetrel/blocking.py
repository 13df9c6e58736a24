"""The blocking API, for scripts and notebooks' plain cells: the same calls as
the asyncio API, each returning its result.

Every call runs on one event loop that lives on a background thread of its
own, so blocking code never needs a loop. Ctrl-C while a call waits cancels
the operation (its task, and the server call it is making) and raises
KeyboardInterrupt. Calling from a thread that runs an event loop is refused
with RuntimeError: there, await the asyncio API instead.

    import zetrel.blocking as zb

    with zb.connect("http://127.0.0.1:4334", "test") as conn:
        print(conn.db().q('[:find ?n :where [?e :person/name ?n]]'))
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import datetime as _dt
import os
import threading
from collections.abc import Coroutine, Iterable, Sequence
from types import TracebackType
from typing import Any, TypeVar

from zetrel import _client
from zetrel._api import Datom, DbStats, Explain, Profile
from zetrel._client import DEFAULT_TIMEOUT, Index, Timeout, _UNSET
from zetrel.keyring import Keyring, KeySource

__all__ = ["Connection", "Database", "TxReport", "connect", "connect_remote", "run"]

T = TypeVar("T")


class _Portal:
    """One event loop on a daemon thread, started on first use (and again in
    a forked child, which does not inherit the thread)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None

    def loop(self) -> asyncio.AbstractEventLoop:
        with self._lock:
            if self._loop is None:
                loop = asyncio.new_event_loop()
                ready = threading.Event()

                def serve() -> None:
                    asyncio.set_event_loop(loop)
                    loop.call_soon(ready.set)
                    loop.run_forever()

                threading.Thread(target=serve, name="zetrel-blocking", daemon=True).start()
                ready.wait()
                self._loop = loop
            return self._loop

    def forget(self) -> None:
        self._lock = threading.Lock()
        self._loop = None


_portal = _Portal()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_portal.forget)


def _refuse_in_running_loop() -> None:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return
    raise RuntimeError(
        "zetrel.blocking cannot be called from a running event loop (it would block the loop); "
        "await the asyncio API (zetrel.connect, ...) instead"
    )


def run(coroutine: Coroutine[Any, Any, T]) -> T:
    """Runs a coroutine of the asyncio API to its end on the blocking API's
    loop and returns its result. Ctrl-C cancels it."""
    try:
        _refuse_in_running_loop()
    except RuntimeError:
        coroutine.close()
        raise
    future = asyncio.run_coroutine_threadsafe(coroutine, _portal.loop())
    try:
        return future.result()
    except KeyboardInterrupt:
        future.cancel()
        try:
            future.result(timeout=5)
        except (concurrent.futures.CancelledError, concurrent.futures.TimeoutError, Exception):
            pass
        raise


class Database:
    """A database value (see ``zetrel.Database``), read with blocking calls."""

    __slots__ = ("_db",)

    def __init__(self, db: _client.Database) -> None:
        self._db = db

    @property
    def database_name(self) -> str:
        return self._db.database_name

    @property
    def view(self) -> str:
        return self._db.view

    def as_of(self, point: int | _dt.datetime) -> Database:
        return Database(self._db.as_of(point))

    def since(self, point: int | _dt.datetime) -> Database:
        return Database(self._db.since(point))

    def history(self) -> Database:
        return Database(self._db.history())

    def q(self, query: Any, *inputs: Any, fuel: int | None = None, timeout: Timeout = _UNSET) -> Any:
        return run(self._db.q(query, *inputs, fuel=fuel, timeout=timeout))

    def explain(self, query: Any, *inputs: Any, timeout: Timeout = _UNSET) -> Explain:
        return run(self._db.explain(query, *inputs, timeout=timeout))

    def profile(self, query: Any, *inputs: Any, fuel: int | None = None, timeout: Timeout = _UNSET) -> Profile:
        return run(self._db.profile(query, *inputs, fuel=fuel, timeout=timeout))

    def pull(self, pattern: Any, eid: Any, *, timeout: Timeout = _UNSET) -> Any:
        return run(self._db.pull(pattern, eid, timeout=timeout))

    def pull_many(self, pattern: Any, eids: Iterable[Any], *, timeout: Timeout = _UNSET) -> list[Any]:
        return run(self._db.pull_many(pattern, eids, timeout=timeout))

    def datoms(
        self, index: Index | str, *components: Any, limit: int | None = None, timeout: Timeout = _UNSET
    ) -> list[Datom]:
        return run(self._db.datoms(index, *components, limit=limit, timeout=timeout))

    def stats(self, *, timeout: Timeout = _UNSET) -> DbStats:
        return run(self._db.stats(timeout=timeout))

    def __repr__(self) -> str:
        return repr(self._db)


class TxReport:
    """What a committed transaction reports (see ``zetrel.TxReport``)."""

    __slots__ = ("basis_before", "basis_t", "tx_instant", "tempids", "db_after")

    def __init__(self, report: _client.TxReport) -> None:
        self.basis_before = report.basis_before
        self.basis_t = report.basis_t
        self.tx_instant = report.tx_instant
        self.tempids = report.tempids
        self.db_after = Database(report.db_after)

    def __repr__(self) -> str:
        return (f"TxReport(basis_before={self.basis_before}, basis_t={self.basis_t}, "
                f"tx_instant={self.tx_instant!r}, tempids={self.tempids!r})")


class Connection:
    """A connection (see ``zetrel.Connection``) with blocking calls; a context
    manager that closes it."""

    __slots__ = ("_conn",)

    def __init__(self, conn: _client.Connection) -> None:
        self._conn = conn

    @property
    def database_name(self) -> str:
        return self._conn.database_name

    @property
    def remote(self) -> bool:
        return self._conn.remote

    @property
    def closed(self) -> bool:
        return self._conn.closed

    def db(self) -> Database:
        return Database(self._conn.db())

    def sync(self, *, timeout: Timeout = _UNSET) -> Database:
        return Database(run(self._conn.sync(timeout=timeout)))

    def transact(self, tx_data: Any, *, timeout: Timeout = _UNSET) -> TxReport:
        return TxReport(run(self._conn.transact(tx_data, timeout=timeout)))

    def close(self) -> None:
        run(self._conn.close())

    def __enter__(self) -> Connection:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return repr(self._conn)


async def _await_connecting(connecting: _client._Connecting) -> _client.Connection:
    return await connecting


def connect(
    endpoints: str | Sequence[str],
    database: str,
    *,
    token: str | None = None,
    tls: bool = False,
    tls_ca: bytes | str | os.PathLike[str] | None = None,
    tls_domain: str | None = None,
    direct_storage: bool = False,
    cache_dir: str | os.PathLike[str] | None = None,
    cache_bytes: int | None = None,
    cache_memory_bytes: int | None = None,
    keyring: Keyring | KeySource | None = None,
    timeout: float | None = DEFAULT_TIMEOUT,
) -> Connection:
    """``zetrel.connect``, blocking."""
    _refuse_in_running_loop()
    connecting = _client.connect(
        endpoints, database, token=token, tls=tls, tls_ca=tls_ca, tls_domain=tls_domain,
        direct_storage=direct_storage, cache_dir=cache_dir, cache_bytes=cache_bytes,
        cache_memory_bytes=cache_memory_bytes, keyring=keyring, timeout=timeout,
    )
    return Connection(run(_await_connecting(connecting)))


def connect_remote(
    endpoint: str,
    database: str,
    *,
    token: str | None = None,
    tls: bool = False,
    tls_ca: bytes | str | os.PathLike[str] | None = None,
    tls_domain: str | None = None,
    timeout: float | None = DEFAULT_TIMEOUT,
) -> Connection:
    """``zetrel.connect_remote``, blocking."""
    _refuse_in_running_loop()
    connecting = _client.connect_remote(
        endpoint, database, token=token, tls=tls, tls_ca=tls_ca, tls_domain=tls_domain, timeout=timeout
    )
    return Connection(run(_await_connecting(connecting)))
