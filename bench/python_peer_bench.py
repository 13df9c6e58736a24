"""The Python peer classes end to end, against a real ``zetrel-server``.

Three figures, each on the people workload:

  q1        ``await db.query(...)`` of [:find ?e :where [?e :person/name "Ivan"]]
            at --people people (default 20,000): microseconds per call awaited
            one after the other, and calls per second with --concurrency
            (default 100) awaitables in flight at once on one loop.
  relation  a 100,000-row relation ([:find ?e ?a :where [?e :person/age ?a]]
            at 100,000 people) awaited from Python: rows per second end to end
            (the conversion alone is bench_python_convert, in C++).
  startup   ``connect_local(..., direct_storage=True)`` with a segment cache on
            the published snapshot of 100,000 people (about 1 M datoms):
            seconds to connect, cold cache once, then warm (--repeat times).

The transactor runs as a subprocess (``zetrel-server transactor`` on an
SQLite store in a temporary directory); data are loaded through a local peer,
100 people per transaction.

    python3 bench/python_peer_bench.py [--people N] [--calls N] [--concurrency N]
                                       [--repeat N] [--only q1|relation|startup]
"""

from __future__ import annotations

import argparse
import asyncio
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from zetrel import _zetrel_tabul as native
from zetrel.server import find_program
from zetrel.values import Keyword as K
from zetrel.values import Symbol as S

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import workload  # noqa: E402


class View:
    kind = "current"
    value = None


CURRENT = View()
SCHEMA = [
    {K("db/ident"): K(ident), K("db/valueType"): K(value_type), K("db/cardinality"): K(cardinality),
     **({K("db/index"): True} if ident == "person/name" else {})}
    for ident, value_type, cardinality in [
        ("person/name", "db.type/string", "db.cardinality/one"),
        ("person/last-name", "db.type/string", "db.cardinality/one"),
        ("person/sex", "db.type/keyword", "db.cardinality/one"),
        ("person/age", "db.type/long", "db.cardinality/one"),
        ("person/salary", "db.type/long", "db.cardinality/one"),
        ("person/follows", "db.type/ref", "db.cardinality/many"),
    ]
]
Q1 = [K("find"), S("?e"), K("where"), [S("?e"), K("person/name"), "Ivan"]]
AGES = [K("find"), S("?e"), S("?a"), K("where"), [S("?e"), K("person/age"), S("?a")]]


class Transactor:
    """``zetrel-server transactor`` on a fresh directory, stdin as its control channel."""

    def __init__(self, directory: pathlib.Path) -> None:
        program = find_program()
        if program is None:
            sys.exit("zetrel-server is not installed; run `pip install .` first")
        self.process = subprocess.Popen(
            [program, "transactor", "--listen", "127.0.0.1:0", "--data", str(directory), "--database", "test",
             "--storage", "sqlite", "--publish-every", "1000000"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline().strip()
        if "listening on" not in line:
            sys.exit(f"zetrel-server did not start: {line!r}")
        self.url = "http://" + line.rsplit(" ", 1)[1]

    def control(self, command: str) -> str:
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=120)


def people_forms(datoms: list[tuple[int, str, object]]) -> list[list]:
    add = K("db/add")
    out = []
    for e, attribute, value in datoms:
        if attribute == "person/sex":
            value = K(value)
        out.append([add, e, K(attribute), value])
    return out


async def load(url: str, people: int) -> None:
    peer = await native.connect_local([url], database="test")
    await peer.transact(SCHEMA)
    started = time.perf_counter()
    for _, datoms in workload.transactions(workload.generate(people)):
        await peer.transact(people_forms(datoms))
    print(f"  loaded {people:,} people in {time.perf_counter() - started:.1f} s", flush=True)
    await peer.close()


async def bench_q1(url: str, calls: int, concurrency: int) -> None:
    peer = await native.connect_local([url], database="test")
    db = await peer.db()
    rows = len(await db.query(CURRENT, Q1, ()))
    for _ in range(200):  # warm-up: indexes, statistics, caches
        await db.query(CURRENT, Q1, ())
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        await db.query(CURRENT, Q1, ())
        times.append(time.perf_counter() - t0)
    times.sort()
    print(f"  q1 ({rows} rows), awaited one at a time: median {times[len(times) // 2] * 1e6:.1f} us, "
          f"p90 {times[len(times) * 9 // 10] * 1e6:.1f} us, mean {statistics.fmean(times) * 1e6:.1f} us "
          f"over {calls:,} calls")
    rounds = max(1, calls // concurrency)
    t0 = time.perf_counter()
    for _ in range(rounds):
        await asyncio.gather(*(db.query(CURRENT, Q1, ()) for _ in range(concurrency)))
    elapsed = time.perf_counter() - t0
    print(f"  q1 with {concurrency} awaitables in flight: {rounds * concurrency / elapsed:,.0f} calls/s")
    await peer.close()


async def bench_relation(url: str, repeat: int) -> None:
    peer = await native.connect_local([url], database="test")
    db = await peer.db()
    rows = len(await db.query(CURRENT, AGES, ()))
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = await db.query(CURRENT, AGES, ())
        best = min(best, time.perf_counter() - t0)
        del result
    print(f"  {rows:,}-row relation awaited: best {best * 1e3:.1f} ms, {rows / best:,.0f} rows/s end to end "
          f"(evaluation included)")
    await peer.close()


async def bench_startup(url: str, cache: pathlib.Path, repeat: int) -> None:
    async def connect() -> float:
        t0 = time.perf_counter()
        peer = await native.connect_local([url], database="test", direct_storage=True,
                                          segment_cache_directory=str(cache),
                                          segment_cache_capacity_bytes=1 << 30)
        elapsed = time.perf_counter() - t0
        await peer.close()
        return elapsed

    cold = await connect()
    warm = sorted([await connect() for _ in range(repeat)])
    print(f"  connect_local with direct storage: cold cache {cold:.3f} s; warm cache median "
          f"{warm[len(warm) // 2]:.3f} s, best {warm[0]:.3f} s over {repeat} starts")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--people", type=int, default=20_000, help="people for q1 (default 20,000)")
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--concurrency", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", choices=["q1", "relation", "startup"])
    args = parser.parse_args(argv)

    work = pathlib.Path(tempfile.mkdtemp(prefix="zetrel-bench-"))
    try:
        if args.only in (None, "q1"):
            print(f"q1 at {args.people:,} people")
            server = Transactor(work / "q1")
            try:
                asyncio.run(load(server.url, args.people))
                asyncio.run(bench_q1(server.url, args.calls, args.concurrency))
            finally:
                server.stop()
        if args.only in (None, "relation", "startup"):
            print("100,000 people")
            server = Transactor(work / "big")
            try:
                asyncio.run(load(server.url, 100_000))
                if args.only in (None, "relation"):
                    asyncio.run(bench_relation(server.url, args.repeat))
                if args.only in (None, "startup"):
                    answer = server.control("publish")
                    if answer != "ok":
                        sys.exit(f"publish failed: {answer}")
                    asyncio.run(bench_startup(server.url, work / "cache", args.repeat))
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
