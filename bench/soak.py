#!/usr/bin/env python3
"""Soak run: the whole system under load and faults for a bounded time.

    python3 bench/soak.py [--minutes 10] [--fault-every 20] [--tx-per-second 10]
                          [--max-transactions 100000] [--seed 1] [--json FILE] [--keep DIR]

On loopback only, it starts a transactor (two listeners, a token, SQLite
storage) and a peer server, and connects from this process a local peer
started from the published snapshot through a segment cache, a stream-only
local peer and a remote peer through the peer server. A writer transacts at a
steady rate through all three in turn while readers query, pull and scan on
each, and a fault schedule cycles through: killing and restarting the
transactor on the same data and ports, failing over to the second endpoint,
silencing the streams (no heartbeats) past the peers' silence limit,
restarting the peer server, and corrupting an object of the segment cache
before the cached peer reconnects through it.

At the end it checks that every acknowledged transaction is present exactly
once on every peer (a transaction whose call failed may be present at most
once), that every peer and a fresh peer replaying the transactor's log hold
the same value, that the token appears in no server log, and it reports this
process's resident memory slope after warm-up (with the growth the added
datoms account for), its file descriptors and threads. Exit status 0 when
every check holds, 1 otherwise; the figures go to stdout (and --json).
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import json
import os
import queue
import random
import re
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import zetrel
from zetrel import Keyword as K, Symbol as S
from zetrel.errors import ZetrelError
from zetrel.server import find_program

READY_LINE = re.compile(r"zetrel-server (?:transactor|peer-server) listening on (\S+):(\d+)")
DATABASE = "soak"
HEARTBEAT_MS = 250
SAMPLE_EVERY = 5.0
# After a fault, the system must acknowledge a new transaction within this.
RECOVERY_LIMIT = 90.0

SCHEMA = [
    {K("db/ident"): K("soak/seq"), K("db/valueType"): K("db.type/long"), K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("soak/payload"), K("db/valueType"): K("db.type/string"),
     K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("soak/via"), K("db/valueType"): K("db.type/keyword"),
     K("db/cardinality"): K("db.cardinality/one")},
]
ALL_ROWS = [K("find"), S("?e"), S("?s"), S("?p"), K("where"),
            [S("?e"), K("soak/seq"), S("?s")], [S("?e"), K("soak/payload"), S("?p")]]
COUNT = "[:find (count ?e) . :where [?e :soak/seq]]"
ABOVE = "[:find ?e ?s :in $ ?min :where [?e :soak/seq ?s] [(> ?s ?min)]]"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A zetrel-server subprocess: stdin is its control channel, stdout its
    ready lines and answers, stderr appended to a log file."""

    def __init__(self, program: str, args: list[str], log: Path) -> None:
        self.args = args
        self._log = open(log, "a", encoding="utf-8")
        self.process = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self._log, text=True)
        self._lines: queue.Queue[str | None] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.process.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def _line(self, timeout: float, what: str) -> str:
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise RuntimeError(f"zetrel-server {self.args[0]}: no {what} within {timeout} s") from None
        if line is None:
            raise RuntimeError(f"zetrel-server {self.args[0]} exited ({self.process.wait()}) before {what}")
        return line

    def wait_ready(self, listeners: int, timeout: float = 120.0) -> None:
        for _ in range(listeners):
            line = self._line(timeout, "ready line")
            if not READY_LINE.fullmatch(line):
                raise RuntimeError(f"unexpected output: {line!r}")

    def control(self, command: str, timeout: float = 30.0) -> str:
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self._line(timeout, f"answer to {command!r}")

    def stop(self) -> int:
        self.process.send_signal(signal.SIGTERM)
        return self.finish()

    def kill(self) -> int:
        self.process.kill()
        return self.finish()

    def finish(self) -> int:
        code = self.process.wait(timeout=120)
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass
        self._log.close()
        return code


def proc_figures(pid: int | str = "self") -> dict[str, int]:
    """Resident bytes, open descriptors and threads of a process."""
    rss = 0
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
    return {"rss": rss, "fds": len(os.listdir(f"/proc/{pid}/fd")), "threads": len(os.listdir(f"/proc/{pid}/task"))}


def slope_per_minute(points: list[tuple[float, float]]) -> float:
    """Least-squares slope of (seconds, value) points, per minute."""
    if len(points) < 2:
        return 0.0
    n = len(points)
    mx = sum(t for t, _ in points) / n
    my = sum(v for _, v in points) / n
    var = sum((t - mx) ** 2 for t, _ in points)
    return 0.0 if var == 0 else 60.0 * sum((t - mx) * (v - my) for t, v in points) / var


@dataclass
class Tally:
    acked: dict[int, int] = field(default_factory=dict)  # seq -> entity id
    maybe: set[int] = field(default_factory=set)  # the call failed: present at most once
    tx_errors: collections.Counter = field(default_factory=collections.Counter)
    reads: collections.Counter = field(default_factory=collections.Counter)
    read_errors: collections.Counter = field(default_factory=collections.Counter)
    first_messages: dict[str, str] = field(default_factory=dict)  # per call and error kind
    faults: list[dict] = field(default_factory=list)
    samples: list[dict] = field(default_factory=list)
    last_ack: float = 0.0


class Soak:
    def __init__(self, args: argparse.Namespace, work: Path) -> None:
        self.args = args
        self.work = work
        self.rng = random.Random(args.seed)
        self.program = find_program()
        if self.program is None:
            raise SystemExit("zetrel-server is not installed; run `pip install .` first")
        self.token = secrets.token_hex(24)
        self.token_file = work / "token"
        self.token_file.write_text(self.token + "\n")
        self.token_file.chmod(0o600)
        self.data = work / "data"
        self.cache = work / "cache"
        self.logs = work / "logs"
        self.logs.mkdir()
        self.tx_ports = [free_port(), free_port()]
        self.ps_port = free_port()
        self.urls = [f"http://127.0.0.1:{p}" for p in self.tx_ports]
        self.tally = Tally()
        self.stop = asyncio.Event()
        self.peers: dict[str, zetrel.Connection] = {}
        self.swapping: set[str] = set()  # peers being reconnected
        self.transactor: Server | None = None
        self.peer_server: Server | None = None
        self.cache_objects_damaged = 0
        self.cache_objects_mended = 0

    # ---- servers ----------------------------------------------------------

    def start_transactor(self) -> None:
        args = ["transactor", "--data", str(self.data), "--database", DATABASE, "--heartbeat-ms", str(HEARTBEAT_MS),
                "--publish-every", "200", "--token-file", str(self.token_file)]
        for port in self.tx_ports:
            args += ["--listen", f"127.0.0.1:{port}"]
        self.transactor = Server(self.program, args, self.logs / "transactor.log")
        self.transactor.wait_ready(len(self.tx_ports))

    def start_peer_server(self) -> None:
        args = ["peer-server", "--listen", f"127.0.0.1:{self.ps_port}", "--database", DATABASE,
                "--token-file", str(self.token_file), "--transactor-token-file", str(self.token_file)]
        for url in self.urls:
            args += ["--transactor", url]
        self.peer_server = Server(self.program, args, self.logs / "peer-server.log")
        self.peer_server.wait_ready(1)

    async def connect(self, name: str) -> zetrel.Connection:
        if name == "cached":
            return await zetrel.connect(self.urls, DATABASE, token=self.token, direct_storage=True,
                                        cache_dir=self.cache, cache_bytes=64 << 20, timeout=30)
        if name == "remote":
            return await zetrel.connect_remote(f"http://127.0.0.1:{self.ps_port}", DATABASE, token=self.token,
                                               timeout=30)
        return await zetrel.connect(self.urls, DATABASE, token=self.token, timeout=30)

    # ---- load -------------------------------------------------------------

    async def writer(self) -> None:
        names = ["cached", "stream", "remote"]
        seq = 0
        period = 1.0 / self.args.tx_per_second
        next_at = time.monotonic()
        while not self.stop.is_set() and seq < self.args.max_transactions:
            next_at += period
            seq += 1
            name = names[seq % len(names)]
            conn = self.peers.get(name)
            if conn is None or name in self.swapping:
                name, conn = "stream", self.peers["stream"]
            payload = secrets.token_hex(self.rng.randint(4, 64))
            try:
                report = await conn.transact(
                    [{K("db/id"): "x", K("soak/seq"): seq, K("soak/payload"): payload, K("soak/via"): K(name)}],
                    timeout=20)
                self.tally.acked[seq] = report.tempids["x"]
                self.tally.last_ack = time.monotonic()
            except ZetrelError as error:
                self.tally.maybe.add(seq)
                self.tally.tx_errors[type(error).__name__] += 1
                self.tally.first_messages.setdefault(f"transact:{type(error).__name__}", str(error))
            await asyncio.sleep(max(0.0, next_at - time.monotonic()))

    async def reader(self, name: str) -> None:
        while not self.stop.is_set():
            conn = self.peers.get(name)
            if conn is None or name in self.swapping:
                await asyncio.sleep(0.1)
                continue
            kind = self.rng.choice(["count", "above", "datoms", "pull"])
            try:
                db = conn.db()
                if kind == "count":
                    await db.q(COUNT, timeout=10)
                elif kind == "above":
                    await db.q(ABOVE, max(0, len(self.tally.acked) - 50), timeout=10)
                elif kind == "datoms":
                    await db.datoms("aevt", K("soak/seq"), limit=200, timeout=10)
                elif self.tally.acked:
                    seq = self.rng.choice(list(self.tally.acked)[-200:])
                    await db.pull("[*]", self.tally.acked[seq], timeout=10)
                self.tally.reads[name] += 1
            except ZetrelError as error:
                self.tally.read_errors[f"{name}:{type(error).__name__}"] += 1
                self.tally.first_messages.setdefault(f"{kind}:{type(error).__name__}", str(error))
                await asyncio.sleep(0.05)
            await asyncio.sleep(0.01)

    async def sampler(self) -> None:
        start = time.monotonic()
        while not self.stop.is_set():
            sample = {"at": time.monotonic() - start, "acked": len(self.tally.acked), **proc_figures()}
            for role, server in (("transactor", self.transactor), ("peer_server", self.peer_server)):
                if server is not None and server.process.poll() is None:
                    try:
                        sample[role] = proc_figures(server.process.pid)
                    except OSError:
                        pass
            self.tally.samples.append(sample)
            try:
                await asyncio.wait_for(self.stop.wait(), SAMPLE_EVERY)
            except asyncio.TimeoutError:
                pass

    # ---- faults -----------------------------------------------------------

    async def fault_kill_transactor(self) -> None:
        self.transactor.kill()  # no clean stop: what was acknowledged must be on disk
        await asyncio.sleep(1.0)
        await asyncio.to_thread(self.start_transactor)

    async def fault_failover(self) -> None:
        self.expect_ok(self.transactor.control("role 0 deposed"))
        await asyncio.sleep(5.0)
        self.expect_ok(self.transactor.control("role 0 active"))

    async def fault_silence(self) -> None:
        self.expect_ok(self.transactor.control("silent on"))
        await asyncio.sleep(3 * HEARTBEAT_MS / 1000 + 3.0)
        self.expect_ok(self.transactor.control("silent off"))

    async def fault_restart_peer_server(self) -> None:
        code = await asyncio.to_thread(self.peer_server.stop)
        if code != 0:
            raise RuntimeError(f"peer server exited with {code} on SIGTERM")
        await asyncio.to_thread(self.start_peer_server)

    async def fault_corrupt_cache(self) -> None:
        objects = sorted(p for p in (self.cache / "objects").rglob("*") if p.is_file())
        if not objects:
            raise RuntimeError("the segment cache holds no object")
        victim = self.rng.choice(objects)
        original = victim.read_bytes()
        damaged = bytearray(original)
        damaged[self.rng.randrange(len(damaged))] ^= 0x5A
        victim.write_bytes(bytes(damaged))
        # The cached peer starts again from the snapshot, through the cache.
        self.swapping.add("cached")
        try:
            old = self.peers.pop("cached")
            await old.close()
            if self.transactor.control("publish") != "ok":
                raise RuntimeError("publish refused")
            self.peers["cached"] = await self.connect("cached")
        finally:
            self.swapping.discard("cached")
        # Whether the start-up read the damaged object (then it was dropped or
        # fetched again) or did not need it.
        now = victim.read_bytes() if victim.exists() else None
        self.cache_objects_damaged += 1
        self.cache_objects_mended += 1 if now != bytes(damaged) else 0

    @staticmethod
    def expect_ok(answer: str) -> None:
        if answer != "ok":
            raise RuntimeError(f"control answered {answer!r}")

    async def faults(self) -> None:
        schedule = [("kill-transactor", self.fault_kill_transactor), ("failover", self.fault_failover),
                    ("silence", self.fault_silence), ("restart-peer-server", self.fault_restart_peer_server),
                    ("corrupt-cache", self.fault_corrupt_cache)]
        index = 0
        while not self.stop.is_set():
            try:
                await asyncio.wait_for(self.stop.wait(), self.args.fault_every)
                return
            except asyncio.TimeoutError:
                pass
            kind, act = schedule[index % len(schedule)]
            index += 1
            began = time.monotonic()
            record = {"kind": kind, "at": round(began - self.started, 1)}
            try:
                await act()
                # Recovered once a transaction begun after the fault is acknowledged.
                while self.tally.last_ack < time.monotonic() - 0.5 and not self.stop.is_set():
                    if time.monotonic() - began > RECOVERY_LIMIT:
                        raise RuntimeError(f"no transaction acknowledged {RECOVERY_LIMIT:.0f} s after the fault")
                    await asyncio.sleep(0.2)
                record["recovered_s"] = round(time.monotonic() - began, 2)
            except Exception as error:  # a fault that does not recover fails the run
                record["error"] = f"{type(error).__name__}: {error}"
            self.tally.faults.append(record)
            print(f"[{record['at']:7.1f} s] fault {kind}: "
                  f"{record.get('error') or 'recovered in %.2f s' % record['recovered_s']}", flush=True)

    # ---- the run ----------------------------------------------------------

    async def run(self) -> dict:
        self.start_transactor()
        async with await zetrel.connect(self.urls, DATABASE, token=self.token, timeout=30) as setup:
            await setup.transact(SCHEMA)
        self.expect_ok(self.transactor.control("publish"))
        self.start_peer_server()
        for name in ("cached", "stream", "remote"):
            self.peers[name] = await self.connect(name)

        self.started = time.monotonic()
        deadline = self.started + self.args.minutes * 60
        tasks = [asyncio.ensure_future(self.writer()), asyncio.ensure_future(self.sampler()),
                 asyncio.ensure_future(self.faults())]
        tasks += [asyncio.ensure_future(self.reader(name)) for name in ("cached", "stream", "remote")]
        while time.monotonic() < deadline and not tasks[0].done():
            await asyncio.sleep(1.0)
            elapsed = time.monotonic() - self.started
            if int(elapsed) % 30 == 0:
                print(f"[{elapsed:7.1f} s] acknowledged {len(self.tally.acked)}, failed calls {len(self.tally.maybe)},"
                      f" reads {sum(self.tally.reads.values())}, faults {len(self.tally.faults)}", flush=True)
        self.stop.set()
        await asyncio.gather(*tasks)
        return await self.verify()

    async def verify(self) -> dict:
        problems: list[str] = []
        # Every peer catches up with the transactor, then all hold one value.
        fresh = await self.connect("stream")
        values = {}
        for name, conn in [*self.peers.items(), ("replayed", fresh)]:
            db = await conn.sync(timeout=120)
            stats = await db.stats(timeout=60)
            rows = await db.q(ALL_ROWS, timeout=120)
            values[name] = (stats.basis_t, sorted(rows))
        await fresh.close()
        reference_t, reference_rows = values["replayed"]
        for name, (basis_t, rows) in values.items():
            if rows != reference_rows:
                problems.append(f"{name} holds {len(rows)} rows, the transactor's log {len(reference_rows)}")
            if name != "remote" and basis_t != reference_t:
                problems.append(f"{name} is at basis {basis_t}, the transactor's log at {reference_t}")
        per_seq = collections.Counter(seq for _, seq, _ in reference_rows)
        for seq, entity in self.tally.acked.items():
            if per_seq[seq] != 1:
                problems.append(f"acknowledged seq {seq} present {per_seq[seq]} times")
        for seq, count in per_seq.items():
            if count > 1:
                problems.append(f"seq {seq} present {count} times")
            elif seq not in self.tally.acked and seq not in self.tally.maybe:
                problems.append(f"seq {seq} present but never sent")
        by_entity = {e: seq for e, seq, _ in reference_rows}
        for seq, entity in self.tally.acked.items():
            if by_entity.get(entity) != seq:
                problems.append(f"acknowledged seq {seq} is not on its reported entity {entity}")
                break
        for fault in self.tally.faults:
            if "error" in fault:
                problems.append(f"fault {fault['kind']} at {fault['at']} s: {fault['error']}")

        for conn in self.peers.values():
            await conn.close()
        self.peer_server.stop()
        self.transactor.stop()
        for log in self.logs.iterdir():
            if self.token in log.read_text(errors="replace"):
                problems.append(f"the token appears in {log.name}")
        return self.figures(problems, len(reference_rows))

    def figures(self, problems: list[str], rows: int) -> dict:
        samples = self.tally.samples
        warm = max(60.0, 0.2 * self.args.minutes * 60)
        after = [s for s in samples if s["at"] >= warm] or samples[-2:]
        rss_slope = slope_per_minute([(s["at"], s["rss"] / 2**20) for s in after])
        acked_slope = slope_per_minute([(s["at"], s["acked"]) for s in after])
        first, last = after[0], after[-1]
        out = {
            "minutes": self.args.minutes,
            "transactions_acknowledged": len(self.tally.acked),
            "transactions_failed_calls": len(self.tally.maybe),
            "transaction_errors": dict(self.tally.tx_errors),
            "rows_at_end": rows,
            "reads": dict(self.tally.reads),
            "read_errors": dict(self.tally.read_errors),
            "first_error_messages": self.tally.first_messages,
            "faults": self.tally.faults,
            "faults_survived": sum(1 for f in self.tally.faults if "error" not in f),
            "cache_objects_damaged_then_dropped_or_refetched": [self.cache_objects_damaged, self.cache_objects_mended],
            "warm_up_s": warm,
            "rss_mib_start_end": [round(first["rss"] / 2**20, 1), round(last["rss"] / 2**20, 1)],
            "rss_slope_mib_per_min": round(rss_slope, 3),
            "acknowledged_per_min": round(acked_slope, 1),
            # Each transaction adds datoms that every in-process peer keeps.
            "rss_slope_bytes_per_acknowledged_tx": round(rss_slope * 2**20 / acked_slope, 1) if acked_slope else None,
            "fds_after_warm_up_end": [first["fds"], last["fds"]],
            "threads_after_warm_up_end": [first["threads"], last["threads"]],
            "peer_server_at_end": last.get("peer_server"),
            "transactor_at_end": last.get("transactor"),
            "problems": problems,
        }
        if last["fds"] > first["fds"] + 8:
            problems.append(f"descriptors grew from {first['fds']} to {last['fds']}")
        if last["threads"] > first["threads"] + 4:
            problems.append(f"threads grew from {first['threads']} to {last['threads']}")
        return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--fault-every", type=float, default=20.0, help="seconds between faults")
    parser.add_argument("--tx-per-second", type=float, default=10.0)
    parser.add_argument("--max-transactions", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--keep", help="work in this (new) directory and keep it: data, cache, server logs")
    args = parser.parse_args()
    if args.keep:
        work = Path(args.keep)
        work.mkdir(parents=True)
        figures = asyncio.run(Soak(args, work).run())
    else:
        with tempfile.TemporaryDirectory(prefix="zetrel-soak-") as tmp:
            figures = asyncio.run(Soak(args, Path(tmp)).run())
    print(json.dumps(figures, indent=2))
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=2) + "\n")
    return 1 if figures["problems"] else 0


if __name__ == "__main__":
    sys.exit(main())
