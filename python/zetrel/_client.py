"""The asyncio API: connections, database values and their views.

Everything that talks to a server or reads a database is a coroutine that
runs its work on the native runtime without holding the interpreter lock.
Queries, pull patterns and transaction data are EDN text or the equivalent
Python values (see ``zetrel.values``).
"""

from __future__ import annotations

import asyncio
import datetime as _dt
import enum
import functools
import os
import weakref
from collections.abc import AsyncIterator, Awaitable, Generator, Iterable, Sequence
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Final, TypeVar

from zetrel import _zetrel_tabul as _native
from zetrel._api import Datom, DbStats, Explain, Profile, _unix_millis
from zetrel.errors import OperationTimeoutError, TransactionOutcomeUnknownError
from zetrel.keyring import Keyring, KeySource

__all__ = [
    "DEFAULT_TIMEOUT",
    "AppliedTx",
    "Changes",
    "Connection",
    "Database",
    "Index",
    "TxReport",
    "connect",
    "connect_remote",
]

T = TypeVar("T")

#: Seconds an operation may take unless the call (or the connection) says
#: otherwise; ``None`` waits as long as it takes.
DEFAULT_TIMEOUT: Final[float] = 60.0


class _Unset(enum.Enum):
    UNSET = enum.auto()


_UNSET: Final = _Unset.UNSET
Timeout = float | None | _Unset


class Index(str, enum.Enum):
    """The four datom indexes, named by their sort order."""

    EAVT = "eavt"
    AEVT = "aevt"
    AVET = "avet"
    VAET = "vaet"


@dataclass(frozen=True, slots=True)
class _View:
    kind: str
    value: int | None = None


_CURRENT: Final = _View("current")
_HISTORY: Final = _View("history")


def _edn(value: Any) -> Any:
    """EDN text read into Python values; anything else as given."""
    if isinstance(value, str):
        from zetrel import edn

        return edn.loads(value)
    return value


def _instant_or_t(kind: str, point: int | _dt.datetime) -> _View:
    if isinstance(point, _dt.datetime):
        return _View(kind + "_instant", _unix_millis(point))
    if isinstance(point, bool) or not isinstance(point, int):
        raise TypeError(f"expected a basis t (int) or an aware datetime, not {type(point).__name__}")
    if point < 0:
        raise ValueError(f"basis t must not be negative, got {point}")
    return _View(kind, point)


async def _bounded(awaitable: Awaitable[T], timeout: float | None, what: str) -> T:
    if timeout is None:
        return await awaitable
    # asyncio.timeout rather than wait_for: wait_for can swallow a
    # cancellation that arrives as the operation finishes.
    try:
        async with asyncio.timeout(timeout):
            return await awaitable
    except TimeoutError:
        raise OperationTimeoutError(f"{what} did not finish within {timeout:g} s") from None


@dataclass(frozen=True, slots=True)
class TxReport:
    """What a committed transaction reports."""

    basis_before: int
    basis_t: int
    tx_instant: _dt.datetime
    #: Temporary ids to the entity ids they became, in text order.
    tempids: dict[str, int]
    #: The database right after the transaction.
    db_after: Database


@dataclass(frozen=True, slots=True)
class AppliedTx:
    """One transaction as the peer applied it (an item of the change feed)."""

    basis_before: int
    basis_t: int
    tx_instant: _dt.datetime
    #: Its datoms in the order applied, the ``:db/txInstant`` datom included.
    datoms: list[Datom]
    #: The database right after it.
    db_after: Database


class Changes:
    """The change feed: every transaction the peer applies after the feed was
    opened, once each and in order, however far behind the reader is (also
    across reconnects and transactor restarts). Ends when the connection is
    closed."""

    __slots__ = ("_conn", "_cursor", "_pending", "__weakref__")

    def __init__(self, conn: Connection, cursor: tuple[int, int]) -> None:
        self._conn = conn
        self._cursor = cursor
        self._pending: asyncio.Future[Any] | None = None

    def __aiter__(self) -> Changes:
        return self

    async def __anext__(self) -> AppliedTx:
        if self._conn.closed:
            raise StopAsyncIteration
        pending = self._conn._peer._next_transaction(*self._cursor)
        self._pending = pending
        try:
            before, basis_t, instant, datoms, db_after, cursor = await pending
        except asyncio.CancelledError:
            if self._conn.closed and pending.cancelled():
                raise StopAsyncIteration from None
            raise
        finally:
            self._pending = None
        self._cursor = cursor
        return AppliedTx(before, basis_t, instant, datoms, Database(db_after, _CURRENT, self._conn._timeout))

    def _stop(self) -> None:
        if self._pending is not None:
            self._pending.cancel()


class Database:
    """An immutable database value of a peer, seen through one view.

    Views derive new values (``as_of``, ``since``, ``history``); a value never
    changes. Every read is a coroutine.
    """

    __slots__ = ("_backend", "_view", "_timeout")

    def __init__(self, backend: Any, view: _View, timeout: float | None) -> None:
        self._backend = backend
        self._view = view
        self._timeout = timeout

    @property
    def database_name(self) -> str:
        return str(self._backend.database_name)

    @property
    def view(self) -> str:
        """"current", "as_of", "since", "history", "as_of_instant" or "since_instant"."""
        return self._view.kind

    def _with(self, view: _View) -> Database:
        return Database(self._backend, view, self._timeout)

    def as_of(self, point: int | _dt.datetime) -> Database:
        """The database as it stood at basis t, or at the last transaction at or
        before an (aware) instant."""
        return self._with(_instant_or_t("as_of", point))

    def since(self, point: int | _dt.datetime) -> Database:
        """Only what happened after basis t (or after the last transaction at or
        before an aware instant)."""
        return self._with(_instant_or_t("since", point))

    def history(self) -> Database:
        """Every assertion and retraction, with the ``added`` flag telling them apart."""
        return self._with(_HISTORY)

    def _limit(self, timeout: Timeout) -> float | None:
        return self._timeout if timeout is _UNSET else timeout

    async def q(self, query: Any, *inputs: Any, fuel: int | None = None, timeout: Timeout = _UNSET) -> Any:
        """Runs a Datalog query (EDN text or its Python form) with the inputs its
        ``:in`` clause names after the database. ``fuel`` bounds the datoms it
        may examine (FuelExhaustedError beyond)."""
        call = self._backend.query(self._view, _edn(query), inputs, fuel)
        return await _bounded(call, self._limit(timeout), "query")

    async def explain(self, query: Any, *inputs: Any, timeout: Timeout = _UNSET) -> Explain:
        """What the planner will do with the query and inputs ``q`` takes: the
        clause order with tiers and estimates, the index each data pattern
        scans and the rules called with which arguments bound. Reads only the
        database's statistics; runs nothing."""
        call = self._backend.explain(self._view, _edn(query), inputs)
        return Explain._from_native(await _bounded(call, self._limit(timeout), "explain"))

    async def profile(self, query: Any, *inputs: Any, fuel: int | None = None, timeout: Timeout = _UNSET) -> Profile:
        """Runs the query as ``q`` does (same result, same fuel) and reports,
        per clause, rows in and out, datoms examined, fuel and time, and per
        rule call key its fixpoint passes; ``["result"]`` is the result."""
        call = self._backend.profile(self._view, _edn(query), inputs, fuel)
        return Profile._from_native(await _bounded(call, self._limit(timeout), "profile"))

    async def pull(self, pattern: Any, eid: Any, *, timeout: Timeout = _UNSET) -> Any:
        """The entity's attributes as the pull pattern selects them. ``eid`` is an
        entity id, a lookup ref ``[attribute, value]`` or an ident keyword."""
        call = self._backend.pull(self._view, _edn(pattern), eid)
        return await _bounded(call, self._limit(timeout), "pull")

    async def pull_many(self, pattern: Any, eids: Iterable[Any], *, timeout: Timeout = _UNSET) -> list[Any]:
        """``pull`` of every entity, concurrently; results in the order of ``eids``."""
        pattern = _edn(pattern)
        calls = [self._backend.pull(self._view, pattern, eid) for eid in eids]
        return list(await _bounded(asyncio.gather(*calls), self._limit(timeout), "pull"))

    async def datoms(
        self, index: Index | str, *components: Any, limit: int | None = None, timeout: Timeout = _UNSET
    ) -> list[Datom]:
        """The datoms of an index that start with the given components, in index
        order (at most ``limit`` of them)."""
        call = self._backend.datoms(self._view, index, components, 0 if limit is None else limit)
        return list(await _bounded(call, self._limit(timeout), "datoms"))

    async def stats(self, *, timeout: Timeout = _UNSET) -> DbStats:
        """Basis t, datom, entity and attribute counts of this view."""
        stats: DbStats = await _bounded(self._backend.stats(self._view), self._limit(timeout), "stats")
        return stats

    def __repr__(self) -> str:
        view = self._view
        if view.kind in ("current", "history"):
            shown = view.kind
        elif view.kind.endswith("_instant"):
            at = _dt.datetime.fromtimestamp(view.value / 1000, _dt.timezone.utc)  # type: ignore[operator]
            shown = f"{view.kind.removesuffix('_instant')} {at.isoformat(timespec='milliseconds')}"
        else:
            shown = f"{view.kind} t={view.value}"
        return f"<zetrel.Database {self.database_name!r} {shown}>"


class Connection:
    """A peer connected to one database: local (following the transactors
    itself) or remote (through a peer server). Use ``async with`` or call
    ``close()``."""

    __slots__ = ("_peer", "_remote", "_where", "_timeout", "_closed", "_feeds")

    def __init__(self, peer: Any, *, remote: bool, where: str, timeout: float | None) -> None:
        self._peer = peer
        self._remote = remote
        self._where = where
        self._timeout = timeout
        self._closed = False
        self._feeds: weakref.WeakSet[Changes] = weakref.WeakSet()

    @property
    def database_name(self) -> str:
        return str(self._peer.database_name)

    @property
    def remote(self) -> bool:
        return self._remote

    @property
    def closed(self) -> bool:
        return self._closed

    def db(self) -> Database:
        """The latest database value this peer holds (never waits)."""
        return Database(self._peer._db_now(), _CURRENT, self._timeout)

    async def sync(self, *, timeout: Timeout = _UNSET) -> Database:
        """A database value at least as recent as the transactor's basis now."""
        limit = self._timeout if timeout is _UNSET else timeout
        backend = await _bounded(self._peer.sync(), limit, "sync")
        return Database(backend, _CURRENT, self._timeout)

    async def transact(self, tx_data: Any, *, timeout: Timeout = _UNSET) -> TxReport:
        """Commits transaction data (EDN text or a list of forms) and returns the
        report once this peer has the result.

        A transaction that times out or is cancelled may or may not have been
        committed: the timeout raises TransactionOutcomeUnknownError, and a
        cancellation carries a note saying so.
        """
        limit = self._timeout if timeout is _UNSET else timeout
        call = self._peer.transact(_edn(tx_data))
        try:
            async with asyncio.timeout(limit):
                report = await call
        except TimeoutError:
            raise TransactionOutcomeUnknownError(
                f"transaction did not finish within {limit:g} s; it may or may not have been committed"
            ) from None
        except asyncio.CancelledError as cancelled:
            cancelled.add_note("the transaction may or may not have been committed")
            raise
        return TxReport(
            report.basis_before,
            report.basis_t,
            report.tx_instant,
            report.tempids,
            Database(report.db_after, _CURRENT, self._timeout),
        )

    def changes(self) -> Changes:
        """The change feed from now on: ``async for tx in conn.changes(): ...``.
        Only a local peer has one (a peer server does not forward the
        transactions it applies)."""
        if self._remote:
            raise NotImplementedError(
                "the change feed needs a local peer (zetrel.connect): a peer server does not forward "
                "the transactions it applies"
            )
        feed = Changes(self, self._peer._feed_start())
        self._feeds.add(feed)
        return feed

    async def close(self) -> None:
        """Closes the peer and every database value taken from it, and ends its
        change feeds. Idempotent."""
        if not self._closed:
            self._closed = True
            for feed in list(self._feeds):
                feed._stop()
            await self._peer.close()

    async def __aenter__(self) -> Connection:
        return self

    async def __aexit__(
        self, kind: type[BaseException] | None, error: BaseException | None, tb: TracebackType | None
    ) -> None:
        await self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        kind = "remote" if self._remote else "local"
        return f"<zetrel.Connection {self.database_name!r} {kind} {self._where} {state}>"


class _Connecting:
    """What ``connect`` returns: await it for the connection, or use it with
    ``async with`` to close the connection at the end of the block."""

    __slots__ = ("_start", "_connection")

    def __init__(self, start: Awaitable[Connection]) -> None:
        self._start = start
        self._connection: Connection | None = None

    def __await__(self) -> Generator[Any, None, Connection]:
        return self._start.__await__()

    async def __aenter__(self) -> Connection:
        self._connection = await self._start
        return self._connection

    async def __aexit__(
        self, kind: type[BaseException] | None, error: BaseException | None, tb: TracebackType | None
    ) -> None:
        if self._connection is not None:
            await self._connection.close()


def _tls_ca_bytes(tls_ca: bytes | str | os.PathLike[str] | None) -> bytes | None:
    """A CA certificate given as PEM bytes, or as the path of a PEM file."""
    if tls_ca is None or isinstance(tls_ca, bytes):
        return tls_ca
    with open(tls_ca, "rb") as file:
        return file.read()


def _endpoint_list(endpoints: str | Sequence[str]) -> list[str]:
    if isinstance(endpoints, str):
        return [endpoints]
    return list(endpoints)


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
) -> _Connecting:
    """Connects a local peer to the transactor(s) at ``endpoints`` (tried in
    order; "http://host:port", or "https://..." with ``tls=True``).

    With ``direct_storage`` the peer starts from the snapshot the transactor
    published in its storage, read from this machine, optionally through a
    segment cache in ``cache_dir`` holding up to ``cache_bytes`` (default 1 GiB
    when a directory is given). ``keyring`` supplies the keys of protected
    attributes and of encrypted storage (see ``zetrel.keyring``). ``timeout`` bounds connecting and is the
    default bound of every later operation (``None``: no bound).
    """
    endpoint_list = _endpoint_list(endpoints)
    capacity = cache_bytes
    directory = None if cache_dir is None else os.fspath(cache_dir)
    if directory is not None and capacity is None:
        capacity = 1 << 30
    where = endpoint_list[0] if len(endpoint_list) == 1 else f"{endpoint_list[0]} (+{len(endpoint_list) - 1})"

    async def run() -> Connection:
        connect_local = (
            _native.connect_local if keyring is None else functools.partial(_native._connect_local_keyed, keyring)
        )
        start = connect_local(
            endpoint_list,
            database=database,
            token=token,
            tls=tls,
            tls_ca=_tls_ca_bytes(tls_ca),
            tls_domain=tls_domain,
            direct_storage=direct_storage,
            segment_cache_directory=directory,
            segment_cache_capacity_bytes=capacity,
            segment_cache_memory_bytes=cache_memory_bytes,
        )
        peer = await _bounded(start, timeout, "connect")
        return Connection(peer, remote=False, where=where, timeout=timeout)

    return _Connecting(run())


def connect_remote(
    endpoint: str,
    database: str,
    *,
    token: str | None = None,
    tls: bool = False,
    tls_ca: bytes | str | os.PathLike[str] | None = None,
    tls_domain: str | None = None,
    timeout: float | None = DEFAULT_TIMEOUT,
) -> _Connecting:
    """Connects to a peer server, which answers every read and passes
    transactions on; nothing is held in this process."""

    async def run() -> Connection:
        start = _native.connect_remote(
            endpoint, database=database, token=token, tls=tls, tls_ca=_tls_ca_bytes(tls_ca), tls_domain=tls_domain
        )
        peer = await _bounded(start, timeout, "connect")
        return Connection(peer, remote=True, where=endpoint, timeout=timeout)

    return _Connecting(run())
