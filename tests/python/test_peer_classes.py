"""The peer and database classes of the extension module against real servers.

A module-wide transactor (SQLite storage) with a peer server in front of it
holds a small people database; a local peer and a remote peer on it are shared
by the tests that only read. Tests that need other server options (tokens,
TLS, the filesystem store, direct storage) start their own.
"""

from __future__ import annotations

import asyncio
import dataclasses
import datetime as dt
import enum
import inspect
import os
import subprocess
import re
import socket

import pytest

from conftest import ServerProcess
from zetrel import _zetrel_tabul
from zetrel._api import Datom, DbStats, _TxReportData, _unix_millis
from zetrel.errors import (
    AuthenticationError,
    ClosedError,
    ConnectionFailedError,
    DecodeError,
    FuelExhaustedError,
    PermissionDeniedError,
    ProtocolError,
    QueryError,
    StorageError,
    TransactionError,
)
from zetrel.values import EdnList, EntityId, Keyword, Symbol

UTC = dt.timezone.utc
MiB = 1 << 20

connect_local = _zetrel_tabul.connect_local
connect_remote = _zetrel_tabul.connect_remote
discover_storage_backend = _zetrel_tabul._discover_storage_backend


@dataclasses.dataclass(frozen=True)
class View:
    kind: str
    value: object = None


class NoValue:
    """A view object without a ``value`` attribute."""

    kind = "current"


class NoKind:
    value = 1


class Index(enum.Enum):
    AEVT = "aevt"
    VAET = "vaet"


CURRENT = View("current")
NAME = Keyword("person/name")
AGE = Keyword("person/age")
FRIEND = Keyword("person/friend")
ID = Keyword("db/id")


def q(*parts):
    """A query form: keywords as ``":find"``, symbols as ``"?x"``, ``"$"`` or ``"."``."""

    def form(part):
        if isinstance(part, list):
            return [form(p) for p in part]
        if isinstance(part, str) and part.startswith(":"):
            return Keyword(part[1:])
        if isinstance(part, str) and (part.startswith("?") or part in ("$", ".")):
            return Symbol(part)
        return part

    return [form(p) for p in parts]


NAMES = q(":find", "?n", ":where", ["?e", NAME, "?n"])

SCHEMA = [
    {Keyword("db/ident"): NAME, Keyword("db/valueType"): Keyword("db.type/string"),
     Keyword("db/cardinality"): Keyword("db.cardinality/one")},
    {Keyword("db/ident"): AGE, Keyword("db/valueType"): Keyword("db.type/long"),
     Keyword("db/cardinality"): Keyword("db.cardinality/one"), Keyword("db/index"): True},
    {Keyword("db/ident"): FRIEND, Keyword("db/valueType"): Keyword("db.type/ref"),
     Keyword("db/cardinality"): Keyword("db.cardinality/many")},
]

# Tempids in an order that is neither ascending by text nor the entities'.
PEOPLE = [("zed", "Zed", 30), ("Amy", "Amy", 40), ("10", "Ten", 10), ("9", "Nine", 9)]


def people(prefix=""):
    return [{ID: tempid, NAME: prefix + name, AGE: age} for tempid, name, age in PEOPLE]


def unused_urls(n=1) -> list[str]:
    """URLs of distinct local ports that nothing listens on."""
    sockets = [socket.socket() for _ in range(n)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [f"http://127.0.0.1:{s.getsockname()[1]}" for s in sockets]
    finally:
        for s in sockets:
            s.close()


def mentions(message: str, url: str) -> bool:
    return re.search(re.escape(url) + r"(?!\d)", message) is not None


def start_server(program, args, data_dir=None) -> ServerProcess:
    server = ServerProcess(program, [str(a) for a in args], data_dir)
    try:
        server.wait_ready(1)
    except BaseException:
        server.kill()
        raise
    return server


def raises_at_call(exception, call):
    """The error the call itself raises (not its awaitable)."""
    try:
        awaitable = call()
    except exception as error:
        return error
    awaitable.cancel()
    pytest.fail(f"the call gave {awaitable!r} instead of raising {exception.__name__}")


def assert_error(error, cls, grpc_code, message=None):
    assert type(error) is cls, repr(error)
    assert error.grpc_code == grpc_code
    assert grpc_code is None or type(error.grpc_code) is int
    if message is not None:
        assert error.message == message


# ---- the shared world -------------------------------------------------------


@dataclasses.dataclass
class World:
    transactor: ServerProcess
    peer_server: ServerProcess
    local: object
    remote: object
    schema: _TxReportData
    people: _TxReportData
    birthday: _TxReportData  # Amy turns 41 and Zed befriends her

    @property
    def amy(self) -> int:
        return self.people.tempids["Amy"]

    def peer(self, kind):
        return self.local if kind == "local" else self.remote


@pytest.fixture(scope="module")
def world(zetrel_server_program, tmp_path_factory):
    data = tmp_path_factory.mktemp("world")
    transactor = start_server(
        zetrel_server_program,
        ["transactor", "--listen", "127.0.0.1:0", "--data", data, "--database", "test"],
        data,
    )
    peer_server = None
    try:
        peer_server = start_server(
            zetrel_server_program,
            ["peer-server", "--listen", "127.0.0.1:0", "--database", "test", "--transactor", transactor.url],
        )

        async def seed():
            local = await connect_local([transactor.url], database="test")
            remote = await connect_remote(peer_server.url, database="test")
            schema = await local.transact(SCHEMA)
            added = await local.transact(people())
            # Distinct instants, so that the instant views can tell the two apart.
            await asyncio.sleep(0.01)
            amy, zed = added.tempids["Amy"], added.tempids["zed"]
            birthday = await local.transact([[Keyword("db/add"), amy, AGE, 41], [Keyword("db/add"), zed, FRIEND, amy]])
            return World(transactor, peer_server, local, remote, schema, added, birthday)

        w = asyncio.run(seed())
        assert w.birthday.tx_instant > w.people.tx_instant
        yield w

        async def close():
            await w.local.close()
            await w.remote.close()

        asyncio.run(close())
    finally:
        if peer_server is not None:
            peer_server.kill()
        transactor.kill()


# ---- surface ----------------------------------------------------------------

SIGNATURES = [
    (connect_local,
     "(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None, direct_storage=False, "
     "segment_cache_directory=None, segment_cache_capacity_bytes=None, segment_cache_memory_bytes=None)"),
    (connect_remote, "(endpoint, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)"),
    (discover_storage_backend, "(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)"),
    (_zetrel_tabul._PeerBackend.db, "($self)"),
    (_zetrel_tabul._PeerBackend.sync, "($self)"),
    (_zetrel_tabul._PeerBackend.transact, "($self, tx_data)"),
    (_zetrel_tabul._PeerBackend.close, "($self)"),
    (_zetrel_tabul._DbBackend.query, "($self, view, query, args, fuel=None)"),
    (_zetrel_tabul._DbBackend.pull, "($self, view, pattern, entity)"),
    (_zetrel_tabul._DbBackend.datoms, "($self, view, index, components, limit)"),
    (_zetrel_tabul._DbBackend.stats, "($self, view)"),
]


@pytest.mark.parametrize(("function", "text_signature"), SIGNATURES, ids=lambda x: getattr(x, "__name__", ""))
def test_published_signatures(function, text_signature):
    assert function.__text_signature__ == text_signature
    # inspect reads it too, and the docstring proper follows the signature.
    inspect.signature(function)
    assert function.__doc__ and not function.__doc__.startswith(function.__name__ + "(")


@pytest.mark.parametrize("cls", [_zetrel_tabul._PeerBackend, _zetrel_tabul._DbBackend])
def test_classes_have_no_constructor(cls):
    assert cls.__module__ == "zetrel._zetrel"
    with pytest.raises(TypeError):
        cls()


# ---- call-time argument errors ----------------------------------------------

E = ["http://127.0.0.1:1"]

CONNECT_LOCAL_ERRORS = [
    (ValueError, "custom TLS options require an https:// endpoint", dict(tls_domain="zetrel.test")),
    (ValueError, "custom TLS options require an https:// endpoint", dict(tls_ca=b"-----BEGIN")),
    (ValueError, "segment cache requires both a directory and capacity", dict(segment_cache_memory_bytes=MiB)),
    (ValueError, "segment cache requires both a directory and capacity", dict(segment_cache_capacity_bytes=MiB)),
    (ValueError, "segment cache requires both a directory and capacity",
     dict(segment_cache_directory="CACHE", direct_storage=True)),
    (ValueError, "segment cache requires direct_storage=True",
     dict(segment_cache_directory="CACHE", segment_cache_capacity_bytes=1 << 30)),
    (ValueError, "segment cache requires direct_storage=True",
     dict(segment_cache_directory="CACHE", segment_cache_capacity_bytes=MiB, segment_cache_memory_bytes=MiB)),
    (TypeError, "'token'", dict(token=b"secret")),
    (TypeError, "'tls'", dict(tls=1)),
    (TypeError, "'direct_storage'", dict(direct_storage="yes")),
    (TypeError, "'tls_ca'", dict(tls=True, tls_ca="-----BEGIN")),
    (OverflowError, None, dict(tls=True, tls_ca=[45, 256])),
    (OverflowError, None, dict(direct_storage=True, segment_cache_directory="CACHE", segment_cache_capacity_bytes=-1)),
    (OverflowError, None, dict(direct_storage=True, segment_cache_directory="CACHE",
                               segment_cache_capacity_bytes=2**64)),
    (OverflowError, None, dict(direct_storage=True, segment_cache_directory="CACHE",
                               segment_cache_capacity_bytes=MiB, segment_cache_memory_bytes=-1)),
    (TypeError, None, dict(direct_storage=True, segment_cache_directory="CACHE", segment_cache_capacity_bytes="1")),
    (TypeError, "unexpected keyword argument 'cache'", dict(cache=True)),
]


@pytest.mark.parametrize(("exception", "match", "options"), CONNECT_LOCAL_ERRORS)
async def test_connect_local_refuses_options_at_call(tmp_path, exception, match, options):
    options = {k: (str(tmp_path / "cache") if v == "CACHE" else v) for k, v in options.items()}
    error = raises_at_call(exception, lambda: connect_local(E, database="test", **options))
    if match is not None:
        assert match in str(error)
    assert not (tmp_path / "cache").exists()


@pytest.mark.parametrize(
    ("call", "exception", "match"),
    [
        (lambda: connect_local("http://127.0.0.1:1", database="test"), TypeError, "'endpoints'"),
        (lambda: connect_local([E[0], 5], database="test"), TypeError, "'endpoints'"),
        (lambda: connect_local(E), TypeError, "connect_local() missing required keyword-only argument 'database'"),
        (lambda: connect_local(E, "test"), TypeError, "connect_local() takes 1 positional argument but 2 were given"),
        (lambda: connect_local(E, database=b"test"), TypeError, "'database'"),
        (lambda: connect_remote(E, database="test"), TypeError, "'endpoint'"),
        (lambda: connect_remote(E[0], database="test", tls_domain="zetrel.test"), ValueError,
         "custom TLS options require an https:// endpoint"),
        (lambda: connect_remote(E[0], database="test", tls_ca=b"x"), ValueError,
         "custom TLS options require an https:// endpoint"),
        (lambda: connect_remote(E[0], database="test", direct_storage=True), TypeError,
         "connect_remote() got an unexpected keyword argument 'direct_storage'"),
        (lambda: connect_remote(E[0]), TypeError, "missing required keyword-only argument 'database'"),
        (lambda: discover_storage_backend(E[0], database="test"), TypeError, "'endpoints'"),
        (lambda: discover_storage_backend(E, database="test", tls_domain="x"), ValueError,
         "custom TLS options require an https:// endpoint"),
        (lambda: discover_storage_backend(E, database=None), TypeError, "'database'"),
    ],
)
async def test_connect_and_discover_refuse_arguments_at_call(call, exception, match):
    error = raises_at_call(exception, call)
    assert match in str(error)


async def test_accepted_option_forms_give_an_awaitable():
    # TLS options with tls=True, endpoints as any sequence, a CA as any
    # bytes-like value or list of byte values: the call gives an awaitable.
    calls = [
        lambda: connect_remote(E[0], database="test", tls=True, tls_domain="zetrel.test"),
        lambda: connect_local(tuple(E), database="test", tls=True, tls_ca=bytearray(b"pem")),
        lambda: connect_local(E, database="test", tls=True, tls_ca=memoryview(b"pem")),
        lambda: discover_storage_backend(E, database="test", tls=True, tls_ca=[112, 101, 109], tls_domain="x"),
    ]
    for call in calls:
        awaitable = call()
        assert isinstance(awaitable, asyncio.Future)
        awaitable.cancel()


DB_METHODS = {
    "query": lambda db, view: db.query(view, NAMES, ()),
    "pull": lambda db, view: db.pull(view, [NAME], 1),
    "datoms": lambda db, view: db.datoms(view, "eavt", (), 0),
    "stats": lambda db, view: db.stats(view),
}

VIEW_ERRORS = [
    (View("yesterday", 1), ValueError, "unknown database view: yesterday"),
    (View("as_of", -1), OverflowError, None),
    (View("as_of", 2**64), OverflowError, None),
    (View("since", -1), OverflowError, None),
    (View("as_of", "3"), TypeError, None),
    (View("as_of_instant", 2**63), OverflowError, None),
    (View("since_instant", -(2**63) - 1), OverflowError, None),
    (View(Keyword("current")), TypeError, None),
    (NoValue(), AttributeError, "value"),
    (NoKind(), AttributeError, "kind"),
]


@pytest.mark.parametrize(("view", "exception", "match"), VIEW_ERRORS, ids=repr)
async def test_every_db_method_refuses_a_bad_view_at_call(world, view, exception, match):
    db = await world.local.db()
    for name, call in DB_METHODS.items():
        error = raises_at_call(exception, lambda: call(db, view))
        if match is not None:
            assert match in str(error), name


@pytest.mark.parametrize(
    ("call", "exception", "match"),
    [
        (lambda db: db.query(CURRENT, NAMES, []), TypeError, "query() argument 'args' must be tuple, not list"),
        (lambda db: db.query(CURRENT, NAMES, (), fuel=-1), OverflowError, None),
        (lambda db: db.query(CURRENT, NAMES, (), fuel="10"), TypeError, None),
        (lambda db: db.query(CURRENT, object(), ()), TypeError, "unsupported Zetrel boundary value: object"),
        (lambda db: db.query(CURRENT, NAMES, ("Amy", object())), TypeError, "unsupported Zetrel boundary value"),
        (lambda db: db.query(CURRENT, NAMES), TypeError, "missing required argument 'args'"),
        (lambda db: db.pull(CURRENT, [NAME], EntityId(2**63)), OverflowError, "entity id exceeds the boundary range"),
        (lambda db: db.pull(CURRENT, [NAME], 2**63), TypeError, "unsupported Zetrel boundary value: int"),
        (lambda db: db.datoms(CURRENT, "eavt", [], 0), TypeError, "datoms() argument 'components' must be tuple"),
        (lambda db: db.datoms(CURRENT, "xyz", (), 0), ValueError, "unknown datom index: xyz"),
        (lambda db: db.datoms(CURRENT, "EAVT", (), 0), ValueError, "unknown datom index: EAVT"),
        (lambda db: db.datoms(CURRENT, 3, (), 0), AttributeError, "value"),
        (lambda db: db.datoms(CURRENT, "eavt", (), -1), OverflowError, None),
        (lambda db: db.datoms(CURRENT, "eavt", (), None), TypeError, None),
        (lambda db: db.datoms(CURRENT, "eavt", (object(),), 0), TypeError, "unsupported Zetrel boundary value"),
        (lambda db: db.stats(), TypeError, "missing required argument 'view'"),
    ],
)
async def test_db_methods_refuse_arguments_at_call(world, call, exception, match):
    db = await world.local.db()
    error = raises_at_call(exception, lambda: call(db))
    if match is not None:
        assert match in str(error)


@pytest.mark.parametrize(
    ("tx_data", "exception", "match"),
    [
        (object(), TypeError, "unsupported Zetrel boundary value: object"),
        ([{ID: EntityId(2**63), NAME: "x"}], OverflowError, "entity id exceeds the boundary range"),
        ([[Keyword("db/add"), "x", NAME, 2**64]], TypeError, "unsupported Zetrel boundary value: int"),
    ],
)
async def test_transact_refuses_unconvertible_data_at_call(world, tx_data, exception, match):
    error = raises_at_call(exception, lambda: world.local.transact(tx_data))
    assert match in str(error)


# ---- results ----------------------------------------------------------------


@pytest.mark.parametrize("kind", ["local", "remote"])
async def test_transaction_report(world, kind):
    peer = world.peer(kind)
    before = dt.datetime.now(UTC)
    report = await peer.transact(people(prefix=kind + "-"))
    assert type(report) is _TxReportData
    assert type(report.basis_before) is int and type(report.basis_t) is int
    assert report.basis_t > report.basis_before >= world.birthday.basis_t

    instant = report.tx_instant
    assert instant.tzinfo is UTC and instant.microsecond % 1000 == 0
    assert abs(instant - before) < dt.timedelta(minutes=5)

    # Ascending by text, whatever the order of the forms or of the entities.
    assert list(report.tempids) == ["10", "9", "Amy", "zed"]
    assert all(type(e) is int for e in report.tempids.values())
    assert len(set(report.tempids.values())) == 4

    db_after = report.db_after
    assert type(db_after) is _zetrel_tabul._DbBackend and db_after.database_name == "test"
    assert (await db_after.stats(CURRENT)).basis_t == report.basis_t
    for tempid, name, age in PEOPLE:
        entity = report.tempids[tempid]
        assert await db_after.pull(CURRENT, [NAME, AGE], entity) == {NAME: kind + "-" + name, AGE: age}
    # The instant is the one stored on the transaction entity.
    [name_datom] = await db_after.datoms(CURRENT, "eavt", (report.tempids["Amy"], NAME), 0)
    tx_datoms = await db_after.datoms(CURRENT, "eavt", (name_datom.tx,), 0)
    assert instant in [d.v for d in tx_datoms]


@pytest.mark.parametrize("kind", ["local", "remote"])
async def test_query_results_args_and_fuel(world, kind):
    db = await world.peer(kind).db()
    as_of = View("as_of", world.birthday.basis_t)
    assert sorted(await db.query(as_of, NAMES, ())) == [["Amy"], ["Nine"], ["Ten"], ["Zed"]]
    # fuel None is no limit; a fuel that a scan of four people needs is enough.
    assert len(await db.query(as_of, NAMES, (), fuel=None)) == 4
    assert len(await db.query(as_of, NAMES, (), fuel=10_000)) == 4
    by_name = q(":find", "?e", ".", ":in", "$", "?n", ":where", ["?e", NAME, "?n"])
    assert await db.query(as_of, by_name, ("Amy",)) == world.amy
    # Many in flight at once on one value, each with its own answer.
    names = [name for _, name, _ in PEOPLE]
    found = await asyncio.gather(*(db.query(as_of, by_name, (n,)) for n in names * 5))
    assert found == [world.people.tempids[t] for t, _, _ in PEOPLE] * 5


@pytest.mark.parametrize("kind", ["local", "remote"])
async def test_pull_and_stats(world, kind):
    db = await world.peer(kind).db()
    assert await db.pull(CURRENT, [NAME, AGE], world.amy) == {NAME: "Amy", AGE: 41}
    assert await db.pull(CURRENT, [AGE], EntityId(world.amy)) == {AGE: 41}
    assert await db.pull(View("as_of", world.people.basis_t), [AGE], world.amy) == {AGE: 40}

    # Each count in its place: as the view's own datoms show them.
    for view in [View("as_of", world.people.basis_t), View("as_of", world.birthday.basis_t)]:
        stats = await db.stats(view)
        assert type(stats) is DbStats and all(type(n) is int for n in stats)
        whole = await db.datoms(view, "eavt", (), 0)
        assert stats.datom_count == len(whole)
        assert stats.entity_count == len({d.e for d in whole})
        assert stats.attribute_count == len({d.a for d in whole})
    # basis_t is the value's basis, whatever the view.
    latest = (await db.stats(CURRENT)).basis_t
    assert latest >= world.birthday.basis_t
    assert (await db.stats(View("as_of", world.people.basis_t))).basis_t == latest


@pytest.mark.parametrize("kind", ["local", "remote"])
async def test_datoms(world, kind):
    db = await world.peer(kind).db()
    view = View("as_of", world.birthday.basis_t)
    amy_name = await db.datoms(view, "eavt", (world.amy, NAME), 0)
    assert len(amy_name) == 1
    d = amy_name[0]
    assert type(d) is Datom
    assert (type(d.e), type(d.a), type(d.tx), type(d.added)) == (int, int, int, bool)
    assert (d.e, d.v, d.added) == (world.amy, "Amy", True)

    # The whole AEVT index of the view, in AEVT order, as its statistics count it.
    whole = await db.datoms(view, "aevt", (), 0)
    assert len(whole) == (await db.stats(view)).datom_count
    assert [(x.a, x.e) for x in whole] == sorted((x.a, x.e) for x in whole)
    assert await db.datoms(view, "aevt", (), 3) == whole[:3]
    assert await db.datoms(view, Index.AEVT, (), 0) == whole
    # Each name picks its own index.
    ages = await db.datoms(view, "avet", (AGE,), 0)
    assert [x.v for x in ages] == [9, 10, 30, 41]
    friendships = await db.datoms(view, "vaet", (), 0)
    assert [(x.v, x.e) for x in friendships] == [(world.amy, world.people.tempids["zed"])]
    assert await db.datoms(view, Index.VAET, (), 0) == friendships
    by_entity = await db.datoms(view, "eavt", (), 0)
    assert [(x.e, x.a) for x in by_entity] == sorted((x.e, x.a) for x in by_entity) != [(x.e, x.a) for x in whole]


def view_cases(world):
    t2 = world.people.basis_t
    ms2 = _unix_millis(world.people.tx_instant)
    amy_now = {("Amy", True), (41, True)}
    amy_before = {("Amy", True), (40, True)}
    since = {(41, True)}
    return {
        "current": (CURRENT, amy_now),
        "as_of": (View("as_of", t2), amy_before),
        "since": (View("since", t2), since),
        "as_of_instant": (View("as_of_instant", ms2), amy_before),
        "since_instant": (View("since_instant", ms2), since),
        "history": (View("history", "ignored"), {("Amy", True), (40, True), (40, False), (41, True)}),
        "before everything": (View("as_of_instant", -1), set()),
    }


@pytest.mark.parametrize("kind", ["local", "remote"])
async def test_each_view_kind_selects_its_database(world, kind):
    db = await world.peer(kind).db()
    for name, (view, expected) in view_cases(world).items():
        rows = await db.datoms(view, "eavt", (world.amy,), 0)
        assert {(d.v, d.added) for d in rows} == expected, name


async def test_sync_sees_what_another_peer_committed(world):
    report = await world.remote.transact([{ID: "s", NAME: "Synced"}])
    db = await world.local.sync()
    assert (await db.stats(CURRENT)).basis_t >= report.basis_t
    assert int(world.transactor.control("basis test").split()[1]) >= report.basis_t
    by_name = q(":find", "?e", ".", ":in", "$", "?n", ":where", ["?e", NAME, "?n"])
    assert await db.query(CURRENT, by_name, ("Synced",)) == report.tempids["s"]
    remote_db = await world.remote.sync()
    assert await remote_db.query(CURRENT, by_name, ("Synced",)) == report.tempids["s"]


# ---- await-time errors ------------------------------------------------------

SCAN = q(":find", "?n", ":where", ["?e", NAME, "?n"])

# (operation, local outcome, remote outcome): (class, grpc_code, message or None)
OPERATION_ERRORS = {
    "query parse error": (
        lambda peer, db: db.query(CURRENT, q(":find"), ()),
        (QueryError, None, "query parse error: :find requires at least one element"),
        (QueryError, 3, "query parse error: :find requires at least one element"),
    ),
    "query fuel": (
        lambda peer, db: db.query(CURRENT, SCAN, (), fuel=1),
        (FuelExhaustedError, None, "query fuel exhausted"),
        (FuelExhaustedError, 8, "query fuel exhausted"),
    ),
    "pull of an unknown ident": (
        lambda peer, db: db.pull(CURRENT, [NAME], Keyword("nope/x")),
        (DecodeError, None, "unknown ident :nope/x"),
        (QueryError, 3, "unknown ident :nope/x"),
    ),
    "rejected transaction": (
        lambda peer, db: peer.transact([{ID: "x", Keyword("nope/x"): 1}]),
        (TransactionError, 10, None),
        (TransactionError, 10, None),
    ),
    "list form as transaction data": (
        lambda peer, db: peer.transact(EdnList([{ID: "x", NAME: "x"}])),
        (DecodeError, None, "transaction data must be a vector of forms"),
        (DecodeError, None, "transaction data must be a vector of forms"),
    ),
}


@pytest.mark.parametrize("kind", ["local", "remote"])
@pytest.mark.parametrize("case", list(OPERATION_ERRORS))
async def test_operation_errors_arrive_when_awaited(world, kind, case):
    operation, local, remote = OPERATION_ERRORS[case]
    cls, code, message = local if kind == "local" else remote
    peer = world.peer(kind)
    awaitable = operation(peer, await peer.db())
    with pytest.raises(cls) as info:
        await awaitable
    assert_error(info.value, cls, code, message)
    if case == "rejected transaction":
        assert "unknown attribute :nope/x" in info.value.message


STATUS_CLASSES = {
    1: ProtocolError, 2: ProtocolError, 3: QueryError, 4: ConnectionFailedError, 5: ProtocolError,
    6: ProtocolError, 7: PermissionDeniedError, 8: FuelExhaustedError, 9: TransactionError,
    10: TransactionError, 11: ProtocolError, 12: ProtocolError, 13: ProtocolError,
    14: ConnectionFailedError, 15: ProtocolError, 16: AuthenticationError,
}


async def test_every_grpc_status_maps_to_its_class(world):
    peer = world.local
    for code, cls in STATUS_CLASSES.items():
        assert world.transactor.control(f"fail-transacts 1 {code} refused by  the test") == "ok"
        with pytest.raises(cls) as info:
            await peer.transact([])
        assert_error(info.value, cls, code, "refused by the test")
    # And a status through the peer server keeps its code.
    assert world.transactor.control("fail-transacts 1 7 not yours") == "ok"
    with pytest.raises(PermissionDeniedError) as info:
        await world.remote.transact([])
    assert_error(info.value, PermissionDeniedError, 7, "not yours")


async def test_unknown_database_is_a_protocol_error(world):
    with pytest.raises(ProtocolError) as info:
        await connect_local([world.transactor.url], database="nope")
    assert_error(info.value, ProtocolError, 5, 'unknown database "nope"')
    # A remote peer does not talk to the server until the first call.
    remote = await connect_remote(world.peer_server.url, database="nope")
    db = await remote.db()
    with pytest.raises(ProtocolError) as info:
        await db.stats(CURRENT)
    assert_error(info.value, ProtocolError, 5, 'unknown database "nope"')
    await remote.close()


async def test_connection_failures(world):
    [nobody] = unused_urls()
    for awaitable in [
        connect_local([nobody], database="test"),
        connect_remote(nobody, database="test"),
        discover_storage_backend([nobody], database="test"),
    ]:
        with pytest.raises(ConnectionFailedError) as info:
            await awaitable
        assert_error(info.value, ConnectionFailedError, None)
        assert mentions(info.value.message, nobody)

    for awaitable, message in [
        (connect_local([], database="test"), "at least one transactor endpoint is required"),
        (connect_remote(" \t", database="test"), "a peer-server endpoint is required"),
        (connect_remote("", database="test"), "a peer-server endpoint is required"),
        (discover_storage_backend([], database="test"), "no transactor endpoint accepted storage discovery"),
    ]:
        with pytest.raises(ConnectionFailedError) as info:
            await awaitable
        assert_error(info.value, ConnectionFailedError, None, message)


async def test_discovery_tries_endpoints_in_order(world):
    first, second = unused_urls(2)
    assert await discover_storage_backend([first, world.transactor.url], database="test") == "tabul"
    assert await discover_storage_backend([world.transactor.url, first], database="test") == "tabul"
    with pytest.raises(ConnectionFailedError) as info:
        await discover_storage_backend([first, second], database="test")
    assert mentions(info.value.message, second) and not mentions(info.value.message, first)
    # A local peer too takes the first endpoint that answers.
    peer = await connect_local([first, world.transactor.url], database="test")
    assert peer.database_name == "test"
    await peer.close()


async def test_remote_peer_fails_when_its_server_is_gone(world, zetrel_server_program):
    server = start_server(
        zetrel_server_program,
        ["peer-server", "--listen", "127.0.0.1:0", "--database", "test", "--transactor", world.transactor.url],
    )
    try:
        peer = await connect_remote(server.url, database="test")
        db = await peer.db()
        assert (await db.stats(CURRENT)).basis_t >= world.birthday.basis_t
        server.kill()
        with pytest.raises(ConnectionFailedError) as info:
            await db.stats(CURRENT)
        assert_error(info.value, ConnectionFailedError, 14)
        # Transaction data that is not a vector is refused before any call.
        with pytest.raises(DecodeError):
            await peer.transact(EdnList([]))
        await peer.close()
    finally:
        server.kill()


# ---- close ------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["local", "remote"])
async def test_close(world, kind):
    if kind == "local":
        peer = await connect_local([world.transactor.url], database="test")
    else:
        peer = await connect_remote(world.peer_server.url, database="test")
    db = await peer.db()
    synced = await peer.sync()
    db_after = (await peer.transact([])).db_after
    assert (await db.stats(CURRENT)).basis_t >= world.birthday.basis_t

    closing = peer.close()
    assert isinstance(closing, asyncio.Future)
    assert await closing is None
    assert await peer.close() is None  # a second close does nothing

    for awaitable in [peer.db(), peer.sync(), peer.transact([]), db.stats(CURRENT), synced.query(CURRENT, NAMES, ()),
                      db.pull(CURRENT, [NAME], world.amy), db.datoms(CURRENT, "eavt", (), 0),
                      db_after.stats(CURRENT)]:
        with pytest.raises(ClosedError) as info:
            await awaitable
        assert_error(info.value, ClosedError, None, "peer is closed")
    # Any other view needs the open handle already to be derived.
    for view in [View("as_of", 1), View("history"), View("since_instant", 0)]:
        for name, call in DB_METHODS.items():
            error = raises_at_call(ClosedError, lambda: call(db, view))
            assert_error(error, ClosedError, None, "peer is closed")
    # Argument checks still come first.
    raises_at_call(ValueError, lambda: db.stats(View("tomorrow")))
    with pytest.raises(DecodeError):
        await peer.transact(EdnList([]))
    assert peer.database_name == db.database_name == "test"

    # Other peers are not affected.
    assert await (await world.peer(kind).db()).pull(CURRENT, [AGE], world.amy) == {AGE: 41}


# ---- credentials and TLS ----------------------------------------------------


async def test_tokens(start_transactor, start_peer_server, tmp_path):
    (tmp_path / "transactor-token").write_text("s3cret\n")
    (tmp_path / "peer-token").write_text("p33r\n")
    transactor = start_transactor("--token-file", tmp_path / "transactor-token")
    peer_server = start_peer_server(
        transactor, "--token-file", tmp_path / "peer-token", "--transactor-token-file", tmp_path / "transactor-token"
    )
    url = transactor.url
    for awaitable in [
        connect_local([url], database="test", token="wrong"),
        connect_local([url], database="test"),
        discover_storage_backend([url], database="test", token="wrong"),
        connect_local([url], database="test", token="wrong", direct_storage=True),
    ]:
        with pytest.raises(AuthenticationError) as info:
            await awaitable
        assert_error(info.value, AuthenticationError, 16)
    assert await discover_storage_backend([url], database="test", token="s3cret") == "tabul"
    local = await connect_local([url], database="test", token="s3cret")
    assert (await local.transact(SCHEMA)).basis_t == 1

    # A remote peer sends its token with the first call, not at connect.
    intruder = await connect_remote(peer_server.url, database="test", token="s3cret")
    db = await intruder.db()
    for awaitable in [db.stats(CURRENT), intruder.transact([])]:
        with pytest.raises(AuthenticationError) as info:
            await awaitable
        assert_error(info.value, AuthenticationError, 16)
    remote = await connect_remote(peer_server.url, database="test", token="p33r")
    # The peer server follows the transactor's stream and may not hold t 1
    # yet: an as-of read waits until it does.
    assert (await (await remote.sync()).stats(View("as_of", 1))).basis_t == 1
    for peer in (local, intruder, remote):
        await peer.close()


def self_signed_certificate(directory, name):
    """A self-signed CA certificate for `name`, made with the openssl program."""
    cert_file, key_file = directory / "cert.pem", directory / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", str(key_file), "-out", str(cert_file), "-days", "2", "-subj", f"/CN={name}",
         "-addext", f"subjectAltName=DNS:{name}", "-addext", "basicConstraints=critical,CA:TRUE"],
        check=True, capture_output=True,
    )
    os.chmod(key_file, 0o600)
    return cert_file.read_bytes(), cert_file, key_file


async def test_tls_options_reach_the_channel(start_transactor, tmp_path):
    pem, cert_file, key_file = self_signed_certificate(tmp_path, "zetrel.test")
    transactor = start_transactor("--tls-cert", cert_file, "--tls-key", key_file)
    url = "https://" + transactor.endpoint

    # The CA as a list of byte values arrives intact.
    peer = await connect_local([url], database="test", tls=True, tls_ca=list(pem), tls_domain="zetrel.test")
    assert (await peer.transact(SCHEMA)).basis_t == 1
    await peer.close()
    assert await discover_storage_backend(
        [url], database="test", tls=True, tls_ca=pem, tls_domain="zetrel.test"
    ) == "tabul"

    for options in [
        dict(tls=True, tls_domain="zetrel.test"),  # the certificate is not trusted
        dict(tls=True, tls_ca=pem, tls_domain="other.test"),  # nor is it for that name
    ]:
        with pytest.raises(ConnectionFailedError) as info:
            await connect_local([url], database="test", **options)
        assert_error(info.value, ConnectionFailedError, None)
    with pytest.raises(ConnectionFailedError) as info:
        await connect_local([url], database="test", tls=True, tls_ca=b"not a certificate")
    assert_error(info.value, ConnectionFailedError, None)
    assert "no PEM certificate" in info.value.message


# ---- storage ----------------------------------------------------------------

STORAGE = {"sqlite": ("tabul", "storage.db"), "fs": ("filesystem", "store")}


@pytest.mark.parametrize("storage", list(STORAGE))
async def test_direct_storage_with_a_segment_cache(start_transactor, tmp_path, storage):
    backend, _ = STORAGE[storage]
    transactor = start_transactor("--storage", storage)
    url = transactor.url
    assert await discover_storage_backend([url], database="test") == backend

    writer = await connect_local([url], database="test")
    await writer.transact(SCHEMA)
    many = await writer.transact([{ID: f"p{i}", NAME: f"person {i}", AGE: i} for i in range(300)])
    assert transactor.control("publish") == "ok"
    await writer.close()

    cache = tmp_path / "cache"
    options = dict(database="test", direct_storage=True, segment_cache_directory=str(cache),
                   segment_cache_capacity_bytes=MiB)
    peer = await connect_local([url], **options)
    db = await peer.sync()
    assert len(await db.query(CURRENT, NAMES, ())) == 300
    assert (await db.stats(CURRENT)).basis_t == many.basis_t
    # The published segments went through the cache on their way in.
    assert any(files for _, _, files in os.walk(cache / "objects"))

    # The directory belongs to one peer at a time.
    with pytest.raises(StorageError) as info:
        await connect_local([url], **options)
    assert_error(info.value, StorageError, None)
    assert info.value.message.startswith("segment cache directory is already owned")
    # Closing the first peer gives it up.
    await peer.close()
    again = await connect_local([url], **dict(options, segment_cache_memory_bytes=4096))
    assert len(await (await again.db()).query(CURRENT, NAMES, ())) == 300
    await again.close()

    # Direct storage works without a cache as well.
    uncached = await connect_local([url], database="test", direct_storage=True)
    assert (await (await uncached.sync()).stats(CURRENT)).basis_t == many.basis_t
    await uncached.close()

    # A cache directory that cannot be made is a storage failure.
    (tmp_path / "plain-file").write_text("")
    with pytest.raises(StorageError) as info:
        await connect_local([url], **dict(options, segment_cache_directory=str(tmp_path / "plain-file" / "cache")))
    assert_error(info.value, StorageError, None)


@pytest.mark.parametrize("storage", list(STORAGE))
async def test_storage_not_reachable_from_this_process(start_transactor, tmp_path, storage):
    _, location = STORAGE[storage]
    transactor = start_transactor("--storage", storage)
    data = transactor.data_dir
    moved = tmp_path / "moved"
    moved.mkdir()
    for entry in data.iterdir():
        if entry.name.startswith(location):
            entry.rename(moved / entry.name)
    with pytest.raises(StorageError) as info:
        await connect_local([transactor.url], database="test", direct_storage=True)
    expected = f"the transactor's local storage at {data / location} is not reachable from this process"
    assert_error(info.value, StorageError, None, expected)
    # Discovery itself only reports where the storage is.
    assert await discover_storage_backend([transactor.url], database="test") == STORAGE[storage][0]
