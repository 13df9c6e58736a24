"""The public asyncio API and the blocking API, against a real transactor."""

from __future__ import annotations

import asyncio
import datetime as dt
import logging

import pytest

import zetrel
import zetrel.blocking as zb
from zetrel import EdnList, Index, Keyword as K, Symbol as S
from zetrel.errors import (
    ClosedError,
    ConnectionFailedError,
    OperationTimeoutError,
    QueryError,
    TransactionOutcomeUnknownError,
)

UTC = dt.timezone.utc

SCHEMA = [
    {K("db/ident"): K("person/name"), K("db/valueType"): K("db.type/string"),
     K("db/cardinality"): K("db.cardinality/one"), K("db/unique"): K("db.unique/identity")},
    {K("db/ident"): K("person/age"), K("db/valueType"): K("db.type/long"), K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("person/friend"), K("db/valueType"): K("db.type/ref"),
     K("db/cardinality"): K("db.cardinality/many")},
]
NAMES_AGES = [K("find"), S("?n"), S("?a"), K("where"), [S("?e"), K("person/name"), S("?n")],
              [S("?e"), K("person/age"), S("?a")]]
AGE_OF = [K("find"), S("?a"), S("."), K("in"), S("$"), S("?n"), K("where"), [S("?e"), K("person/name"), S("?n")],
          [S("?e"), K("person/age"), S("?a")]]


async def seeded(url: str) -> tuple[zetrel.Connection, list[zetrel.TxReport]]:
    conn = await zetrel.connect(url, "test")
    reports = [
        await conn.transact(SCHEMA),
        await conn.transact([{K("db/id"): "ann", K("person/name"): "Ann", K("person/age"): 31},
                             {K("db/id"): "bob", K("person/name"): "Bob", K("person/age"): 40,
                              K("person/friend"): "ann"}]),
        await conn.transact([{K("db/id"): [K("person/name"), "Ann"], K("person/age"): 32}]),
    ]
    return conn, reports


async def test_every_read_on_every_view(transactor):
    conn, (schema, first, second) = await seeded(transactor.url)
    async with conn:
        ann, bob = first.tempids["ann"], first.tempids["bob"]
        assert list(first.tempids) == ["ann", "bob"]
        assert first.tx_instant.tzinfo is not None and first.basis_t == schema.basis_t + 1
        db = conn.db()
        views = {
            "current": (db, {("Ann", 32), ("Bob", 40)}),
            "as_of": (db.as_of(first.basis_t), {("Ann", 31), ("Bob", 40)}),
            "as_of_instant": (db.as_of(first.tx_instant), {("Ann", 31), ("Bob", 40)}),
            "since": (db.since(first.basis_t), set()),  # the names were asserted before
            "history": (db.history(), {("Ann", 31), ("Ann", 32), ("Bob", 40)}),
        }
        for name, (view, expected) in views.items():
            assert {tuple(row) for row in await view.q(NAMES_AGES)} == expected, name
        assert await db.q(AGE_OF, "Ann") == 32
        assert await db.as_of(first.basis_t).q(AGE_OF, "Ann") == 31

        pattern = [K("person/name"), {K("person/friend"): [K("person/name")]}]
        assert await db.pull(pattern, bob) == {K("person/name"): "Bob", K("person/friend"): [{K("person/name"): "Ann"}]}
        assert await db.pull_many([K("person/age")], [ann, bob, [K("person/name"), "Bob"]]) == [
            {K("person/age"): 32}, {K("person/age"): 40}, {K("person/age"): 40}]

        rows = await db.datoms(Index.AEVT, K("person/age"))
        assert [(d.e, d.v, d.added) for d in rows] == [(ann, 32, True), (bob, 40, True)]
        assert len(await db.datoms("eavt", ann, limit=1)) == 1
        history = await db.history().datoms("eavt", ann, K("person/age"))
        assert sorted((d.v, d.added) for d in history) == [(31, False), (31, True), (32, True)]
        stats = await db.stats()
        assert stats.basis_t == second.basis_t
        assert (await db.as_of(first.basis_t).stats()).datom_count < stats.datom_count

        # db_after is the value right after its transaction.
        assert await first.db_after.q(AGE_OF, "Ann") == 31
        assert repr(db.as_of(3)) == "<zetrel.Database 'test' as_of t=3>"
        assert repr(db.history()) == "<zetrel.Database 'test' history>"
    assert conn.closed and "closed" in repr(conn)
    with pytest.raises(ClosedError):
        conn.db()


async def test_views_refuse_bad_points(transactor):
    async with zetrel.connect(transactor.url, "test") as conn:
        db = conn.db()
        with pytest.raises(ValueError, match="naive datetime"):
            db.as_of(dt.datetime(2020, 1, 1))
        with pytest.raises(ValueError):
            db.since(-1)
        with pytest.raises(TypeError):
            db.as_of("yesterday")  # type: ignore[arg-type]


async def test_errors_surface_as_documented_exceptions(transactor):
    with pytest.raises(ConnectionFailedError):
        await zetrel.connect("http://127.0.0.1:1", "test", timeout=10)
    async with zetrel.connect(transactor.url, "test") as conn:
        await conn.transact(SCHEMA)
        with pytest.raises(QueryError):
            await conn.db().q([K("find"), S("?e")])  # no :where
        with pytest.raises(zetrel.errors.FuelExhaustedError):
            await conn.db().q([K("find"), S("?e"), K("where"), [S("?e"), K("db/ident"), S("?i")]], fuel=1)


async def test_timeouts(transactor):
    async with zetrel.connect(transactor.url, "test") as conn:
        await conn.transact(SCHEMA)
        # A silent transactor never confirms: the transaction's outcome is unknown.
        assert transactor.control("silent on") == "ok"
        with pytest.raises(TransactionOutcomeUnknownError, match="may or may not have been committed"):
            await conn.transact([{K("person/name"): "Cy"}], timeout=0.5)
        with pytest.raises(OperationTimeoutError):
            await conn.sync(timeout=0.3)
        assert transactor.control("silent off") == "ok"
        # Cancelling a transaction says the same.
        task = asyncio.ensure_future(conn.transact([{K("person/name"): "Di"}]))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError) as info:
            await task
        assert any("may or may not have been committed" in note for note in getattr(info.value, "__notes__", []))


async def test_change_feed_sees_every_transaction_once_in_order_across_a_restart(start_transactor, tmp_path):
    server = start_transactor(data_dir=tmp_path / "data")
    port = server.port
    conn = await zetrel.connect(server.url, "test", timeout=30)
    feed = conn.changes()
    await conn.transact(SCHEMA)
    for n in range(3):
        await conn.transact([{K("person/name"): f"p{n}", K("person/age"): n}])
    # The same address again: the peer reconnects and goes on.
    server.stop()
    server = start_transactor(data_dir=tmp_path / "data", listen=(f"127.0.0.1:{port}",))
    for n in range(3, 5):
        await conn.transact([{K("person/name"): f"p{n}", K("person/age"): n}], timeout=30)
    async with zetrel.connect(server.url, "test") as writer:  # another peer's transaction too
        await writer.transact([{K("person/name"): "w", K("person/age"): 99}])

    seen = []
    async for change in feed:
        seen.append(change.basis_t)
        assert change.basis_before == change.basis_t - 1
        assert change.datoms and all(d.tx == change.datoms[0].tx for d in change.datoms)
        for d in change.datoms:  # db_after holds what the transaction asserted
            assert d.v in [r.v for r in await change.db_after.datoms("eavt", d.e, d.a)]
        if change.basis_t > 1:
            names = [d.v for d in change.datoms if isinstance(d.v, str)]
            assert len(names) == 1
        if len(seen) == 7:
            break
    assert seen == [1, 2, 3, 4, 5, 6, 7]
    # A feed ends when its connection closes, also while it waits.
    waiting = asyncio.ensure_future(feed.__anext__())
    await asyncio.sleep(0.1)
    await conn.close()
    with pytest.raises(StopAsyncIteration):
        await waiting
    assert [c async for c in feed] == []


def test_blocking_api(transactor):
    with zb.connect(transactor.url, "test") as conn:
        conn.transact(SCHEMA)
        report = conn.transact([{K("db/id"): "e", K("person/name"): "Eve", K("person/age"): 5}])
        db = conn.sync()
        assert db.q(AGE_OF, "Eve") == 5
        assert db.pull([K("person/age")], report.tempids["e"]) == {K("person/age"): 5}
        assert report.db_after.stats().basis_t == report.basis_t
        assert [d.v for d in db.datoms("aevt", K("person/age"))] == [5]
        assert db.as_of(report.basis_before).q(AGE_OF, "Eve") is None
    assert conn.closed


async def test_blocking_api_refuses_a_running_loop(transactor):
    with pytest.raises(RuntimeError, match="running event loop"):
        zb.connect(transactor.url, "test")


async def test_native_log_events_reach_logging(start_transactor, tmp_path, caplog):
    server = start_transactor(data_dir=tmp_path / "data")
    caplog.set_level(logging.INFO, logger="zetrel")
    conn = await zetrel.connect(server.url, "test", timeout=30)
    server.kill()

    def lost() -> list[logging.LogRecord]:
        return [r for r in caplog.records
                if r.name == "zetrel.peer" and r.getMessage().startswith("subscription lost")]

    for _ in range(200):
        if lost():
            break
        await asyncio.sleep(0.05)
    [record] = lost()[:1]
    assert record.levelno == logging.WARNING
    assert record.zetrel_fields["database"] == "test"
    await conn.close()


async def test_keyring_round_trip_on_a_protected_attribute(start_transactor, tmp_path):
    classes = tmp_path / "classes"
    classes.write_text("100 :class/pii key=pii\n")
    server = start_transactor("--classes", classes)
    material = bytes(range(32))
    keys = zetrel.Keyring()
    key_file = tmp_path / "pii.key"
    key_file.write_text(material.hex())
    key_file.chmod(0o600)
    keys.add_file("pii", 0, key_file)
    assert repr(keys) == "Keyring(pii@0)"
    secret = {K("db/ident"): K("person/secret"), K("db/valueType"): K("db.type/string"),
              K("db/cardinality"): K("db.cardinality/one"), K("db/protection"): K("class/pii")}

    async with zetrel.connect(server.url, "test", keyring=keys) as conn:
        await conn.transact([secret])
        report = await conn.transact([{K("db/id"): "x", K("person/secret"): "s3cret"}])
        x = report.tempids["x"]
        assert await conn.db().pull([K("person/secret")], x) == {K("person/secret"): "s3cret"}

    # What left the peer was sealed: a peer without the key cannot read it.
    async with zetrel.connect(server.url, "test") as conn:
        assert await conn.db().pull([K("person/secret")], x) != {K("person/secret"): "s3cret"}

    class Vault:
        """A key source that reads its keys elsewhere and fails loudly."""

        def __init__(self) -> None:
            self.asked: list[tuple[str, int]] = []

        def resolve_key(self, key_id: str, epoch: int) -> bytes:
            self.asked.append((key_id, epoch))
            if key_id != "pii":
                raise LookupError(f"no key {key_id}")
            return material

        def open_wrapped_key(self, kek_id: str, kek_epoch: int, wrapped: bytes) -> bytes:
            raise LookupError("no storage keys here")

    vault = Vault()
    async with zetrel.connect(server.url, "test", keyring=vault) as conn:
        assert await conn.db().pull([K("person/secret")], x) == {K("person/secret"): "s3cret"}
    assert vault.asked == [("pii", 0)]

    class Leaky(Vault):
        def resolve_key(self, key_id: str, epoch: int) -> bytes:
            raise RuntimeError("the key is " + material.hex())

    async with zetrel.connect(server.url, "test", keyring=Leaky()) as conn:
        with pytest.raises(zetrel.errors.ZetrelError) as info:
            await conn.transact([{K("db/id"): "y", K("person/secret"): "other"}])
        text = str(info.value)
        assert "resolve_key raised RuntimeError" in text and material.hex() not in text

    with pytest.raises(TypeError, match="resolve_key"):
        await zetrel.connect(server.url, "test", keyring=object())  # type: ignore[arg-type]
    loose = tmp_path / "loose.key"
    loose.write_bytes(material)
    loose.chmod(0o644)
    with pytest.raises(PermissionError):
        zetrel.Keyring().add_file("pii", 0, loose)
    with pytest.raises(ValueError, match="32 bytes"):
        zetrel.Keyring().add("pii", 0, b"short")


async def test_edn_text_and_python_values_give_the_same_results(transactor):
    from zetrel import edn

    async with zetrel.connect(transactor.url, "test") as conn:
        as_text = '''[{:db/ident :person/name :db/valueType :db.type/string
                      :db/cardinality :db.cardinality/one :db/unique :db.unique/identity}
                     {:db/ident :person/age :db/valueType :db.type/long :db/cardinality :db.cardinality/one}
                     {:db/ident :person/friend :db/valueType :db.type/ref :db/cardinality :db.cardinality/many}]'''
        assert edn.loads(as_text) == SCHEMA
        await conn.transact(as_text)
        report = await conn.transact('[{:db/id "ann" :person/name "Ann" :person/age 31}]')
        db = conn.db()
        pairs = [
            ('[:find ?n ?a :where [?e :person/name ?n] [?e :person/age ?a]]', NAMES_AGES),
            ('[:find ?a . :in $ ?n :where [?e :person/name ?n] [?e :person/age ?a]]', AGE_OF),
        ]
        for text, value in pairs:
            inputs = ("Ann",) if K("in") in value else ()
            assert await db.q(text, *inputs) == await db.q(value, *inputs)
        ann = report.tempids["ann"]
        assert await db.pull("[*]", ann) == await db.pull([S("*")], ann)
        assert (await db.pull("[:person/name]", ann)) == {K("person/name"): "Ann"}


def test_ctrl_c_cancels_a_blocking_call(transactor):
    import signal
    import subprocess
    import sys
    import textwrap
    import time

    script = textwrap.dedent(f"""
        import sys
        import zetrel.blocking as zb
        from zetrel import Keyword as K
        conn = zb.connect({transactor.url!r}, "test", timeout=None)
        print("waiting", flush=True)
        try:
            # Committed, but a silent transactor never shows it to the peer.
            conn.transact([{{K("db/ident"): K("x/y"), K("db/valueType"): K("db.type/long"),
                            K("db/cardinality"): K("db.cardinality/one")}}])
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(3)
        """)
    process = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout is not None
        assert process.stdout.readline().strip() == "waiting"
        assert transactor.control("silent on") == "ok"
        time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=30) == 3
        assert process.stdout.readline().strip() == "interrupted"
    finally:
        process.kill()
        process.wait()
