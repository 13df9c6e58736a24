"""An application that keeps querying and transacting while its transactor is
killed and restarted and its endpoints fail over: nothing acknowledged is
lost, nothing is applied twice, and every failure it sees is one of the
documented exceptions."""

from __future__ import annotations

import asyncio
import collections

import zetrel
from zetrel import Keyword as K, Symbol as S
from zetrel.errors import ZetrelError

SCHEMA = [{K("db/ident"): K("item/n"), K("db/valueType"): K("db.type/long"),
           K("db/cardinality"): K("db.cardinality/one")}]
ENTITIES_BY_N = [K("find"), S("?n"), S("?e"), K("where"), [S("?e"), K("item/n"), S("?n")]]


async def test_acknowledged_transactions_survive_kills_and_failover(start_transactor, tmp_path):
    data = tmp_path / "data"
    server = start_transactor(data_dir=data, listen=("127.0.0.1:0", "127.0.0.1:0"))
    listen = tuple(f"127.0.0.1:{port}" for port in server.ports)
    urls = server.urls
    conn = await zetrel.connect(urls, "test", timeout=30)
    await conn.transact(SCHEMA)

    acknowledged: list[int] = []
    failures: collections.Counter[str] = collections.Counter()
    reads = 0
    stop = asyncio.Event()

    async def write() -> None:
        n = 0
        while not stop.is_set():
            n += 1
            try:
                await conn.transact([{K("item/n"): n}], timeout=20)
                acknowledged.append(n)
            except ZetrelError as error:  # documented; the outcome of n is unknown
                failures[type(error).__name__] += 1
                await asyncio.sleep(0.05)

    async def read() -> None:
        nonlocal reads
        while not stop.is_set():
            try:
                await conn.db().q(ENTITIES_BY_N, timeout=10)
                await conn.sync(timeout=10)
                reads += 1
            except ZetrelError as error:
                failures[type(error).__name__] += 1
                await asyncio.sleep(0.05)
            await asyncio.sleep(0.005)

    tasks = [asyncio.ensure_future(write()), asyncio.ensure_future(read())]
    try:
        await asyncio.sleep(1.0)
        server.kill()  # no clean stop: whatever was acknowledged must be on disk
        await asyncio.sleep(0.5)
        server = start_transactor(data_dir=data, listen=listen)
        await asyncio.sleep(1.5)
        assert server.control("role 0 deposed") == "ok"  # the first endpoint refuses: fail over
        await asyncio.sleep(1.5)
        assert server.control("role 0 active") == "ok"
        await asyncio.sleep(0.5)
    finally:
        stop.set()
        await asyncio.gather(*tasks)

    assert len(acknowledged) > 10 and reads > 10
    # Everything acknowledged is there exactly once, and nothing twice.
    db = await conn.sync(timeout=30)
    rows = await db.q(ENTITIES_BY_N)
    entities_per_n = collections.Counter(n for n, _ in rows)
    assert all(entities_per_n[n] == 1 for n in acknowledged), [n for n in acknowledged if entities_per_n[n] != 1]
    assert all(count == 1 for count in entities_per_n.values())
    # A fresh peer sees the same.
    async with zetrel.connect(urls[1], "test") as other:
        assert sorted(await (await other.sync()).q(ENTITIES_BY_N)) == sorted(rows)
    await conn.close()
