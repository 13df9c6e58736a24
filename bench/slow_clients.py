#!/usr/bin/env python3
"""Many slow clients against a peer server and a transactor.

    python3 bench/slow_clients.py [--people 20000] [--clients 200] [--hold 20]
                                  [--slow-readers PATH] [--json FILE]

On loopback only: a transactor (SQLite storage, a token) loaded with the
people workload, and a peer server following it. Each scenario starts
``slow_readers`` (built with the benchmarks: build/release/bench/slow_readers),
whose clients each open a stream on a connection of their own, take the first
message and then stop reading for --hold seconds:

  query      peer server, a relation of every person's name and age
  datoms     peer server, the aevt datoms of :person/name
  subscribe  transactor, subscriptions from the first transaction, while a
             writer keeps transacting

Meanwhile this process keeps asking the server other questions (a query
through a remote peer, or a transaction through a local peer) and samples the
server's resident memory. Reported per scenario: the server's memory before,
at its peak while the clients hold their streams, and after they are gone;
the answers to the other questions (count, median and worst latency, errors);
and how the slow streams ended.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import zetrel

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "examples"))

import people  # noqa: E402
import workload  # noqa: E402
from soak import Server, free_port, proc_figures  # noqa: E402

DATABASE = "people"
Q1 = '[:find ?e :where [?e :person/name "Ivan"]]'
MiB = 1 << 20


class Sampler:
    """Samples a process's resident memory every `period` seconds."""

    def __init__(self, pid: int, period: float = 0.2) -> None:
        self.pid = pid
        self.period = period
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.is_set():
            self.peak = max(self.peak, proc_figures(self.pid)["rss"])
            self._stop.wait(self.period)

    def __enter__(self) -> Sampler:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()


async def probe(ask, stop: asyncio.Event) -> dict:
    """Asks `ask()` one call after the other until `stop`; latencies in ms."""
    times: list[float] = []
    errors: dict[str, int] = {}
    while not stop.is_set():
        started = time.perf_counter()
        try:
            await asyncio.wait_for(ask(), timeout=30)
            times.append((time.perf_counter() - started) * 1000)
        except Exception as e:  # noqa: BLE001 - every failure is a figure
            key = f"{type(e).__name__}: {e}"[:120]
            errors[key] = errors.get(key, 0) + 1
            await asyncio.sleep(0.1)
        await asyncio.sleep(0.05)
    return {"answered": len(times), "median_ms": round(statistics.median(times), 2) if times else None,
            "max_ms": round(max(times), 2) if times else None, "errors": errors}


async def scenario(name: str, server_pid: int, tool: list[str], ask) -> dict:
    before = proc_figures(server_pid)
    stop = asyncio.Event()
    with Sampler(server_pid) as sampler:
        reader = await asyncio.create_subprocess_exec(*tool, stdout=asyncio.subprocess.PIPE)
        holding = await asyncio.wait_for(reader.stdout.readline(), timeout=300)
        if not holding.startswith(b"holding"):
            raise RuntimeError(f"{name}: slow_readers said {holding!r}")
        held = proc_figures(server_pid)
        probing = asyncio.create_task(probe(ask, stop))
        summary = json.loads(await reader.stdout.readline())
        await reader.wait()
        stop.set()
        answers = await probing
    await asyncio.sleep(2)
    after = proc_figures(server_pid)
    return {"scenario": name, "rss_before_mib": round(before["rss"] / MiB, 1),
            "rss_holding_mib": round(held["rss"] / MiB, 1), "rss_peak_mib": round(sampler.peak / MiB, 1),
            "rss_after_mib": round(after["rss"] / MiB, 1), "threads": [before["threads"], after["threads"]],
            "fds": [before["fds"], after["fds"]], "others": answers, "slow_streams": summary}


async def run(args: argparse.Namespace, work: pathlib.Path) -> list[dict]:
    transactor = people.Transactor(work, DATABASE)
    peer_server = None
    try:
        token_file = work / "token"
        async with zetrel.connect(transactor.url, DATABASE, token=transactor.token) as conn:
            await conn.transact(people.SCHEMA)
            await people.load(conn, workload.generate(args.people))
        port = free_port()
        peer_server = Server(people.find_program(), [
            "peer-server", "--listen", f"127.0.0.1:{port}", "--database", DATABASE, "--transactor",
            transactor.url, "--token-file", str(token_file), "--transactor-token-file", str(token_file)],
            work / "peer-server.log")
        peer_server.wait_ready(1)
        tool = [args.slow_readers, "--db", DATABASE, "--token-file", str(token_file), "--clients",
                str(args.clients), "--hold-seconds", str(args.hold)]
        results = []
        async with zetrel.connect_remote(f"http://127.0.0.1:{port}", DATABASE, token=transactor.token) as remote:
            async def query() -> None:
                await remote.db().q(Q1)
            for kind in ("query", "datoms"):
                results.append(await scenario(f"peer server, {kind}", peer_server.process.pid,
                                              tool + ["--target", f"127.0.0.1:{port}", "--kind", kind], query))
        async with zetrel.connect(transactor.url, DATABASE, token=transactor.token) as conn:
            seq = iter(range(1, 1 << 30))

            async def transact() -> None:
                await conn.transact([{people.K("person/name"): f"slow reader probe {next(seq)}"}])
            results.append(await scenario("transactor, subscribe", transactor.process.pid,
                                          tool + ["--target", transactor.address, "--kind", "subscribe"], transact))
        return results
    finally:
        if peer_server is not None:
            peer_server.stop()
        transactor.stop()


def table(results: list[dict]) -> str:
    lines = ["| scenario | RSS before | holding | peak | after | others answered | median | worst | errors "
             "| slow streams ended |", "|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        o = r["others"]
        ends = ", ".join(f"{n}× {s}" for s, n in r["slow_streams"]["statuses"].items())
        lines.append(f"| {r['scenario']} | {r['rss_before_mib']} MiB | {r['rss_holding_mib']} | {r['rss_peak_mib']} "
                     f"| {r['rss_after_mib']} | {o['answered']} | {o['median_ms']} ms | {o['max_ms']} ms "
                     f"| {sum(o['errors'].values())} | {ends} |")
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--people", type=int, default=20_000)
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--hold", type=float, default=20.0, help="seconds the slow clients stop reading")
    parser.add_argument("--slow-readers", default=str(ROOT / "build/release/bench/slow_readers"))
    parser.add_argument("--json", type=pathlib.Path)
    args = parser.parse_args(argv)
    if not os.access(args.slow_readers, os.X_OK):
        parser.error(f"{args.slow_readers} is not built; build with -DZETREL_BUILD_BENCH=ON")
    with tempfile.TemporaryDirectory(prefix="zetrel-slow-") as work:
        results = asyncio.run(run(args, pathlib.Path(work)))
    print(table(results))
    for r in results:
        for error, n in r["others"]["errors"].items():
            print(f"{r['scenario']}: {n}× {error}")
    if args.json:
        args.json.write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
