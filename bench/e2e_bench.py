"""The people workload end to end through the public asyncio API.

For each size (default 20,000 and 100,000 people), against ``zetrel-server
transactor`` on an SQLite store in a temporary directory:

  load      the workload transacted through ``Connection.transact``, 100
            people a transaction, awaited one after the other
  startup   ``zetrel.connect(..., direct_storage=True, cache_dir=...)`` on the
            published snapshot: cold cache once, then warm cache (--starts
            times): until connected, and until the first answer of q1
  per operation: the workload's queries (Q1..Q4, QPred1, QPred2, Aggregate),
            the recursive rule (Reach, and ReachStepInOr with the step in a
            one-branch `or`), 1,000 pulls (PullNested, PullStar) and two index
            scans (DatomsIvan: AVET of :person/name "Ivan"; DatomsAge: the
            AEVT datoms of :person/age), each awaited one at a time on a
            warm peer, through
              api        ``Database.q / pull_many / datoms`` with Python forms
              backend    the same call on the ``_DbBackend`` that the Database
                         wraps (``query(view, form, args)``, ...)
              untimed    the api call with ``timeout=None`` (no deadline task)
              text       the api call with the query or pattern as EDN text
            Runs are interleaved (the order rotates) so that drift hits every
            path alike; medians and 90th percentiles, and the overhead of the
            api over the backend.
  --engine  runs ``bench_query`` first and puts its median (the engine alone,
            from a built query to the result EDN) next to each operation.

    python3 bench/e2e_bench.py [--people 20000,100000] [--runs N] [--budget S]
                               [--starts N] [--only NAME,...] [--engine [PATH]]
                               [--json FILE]
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import pathlib
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from typing import Any

import zetrel
from zetrel import edn
from zetrel.errors import ZetrelError
from zetrel.values import Keyword as K

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "examples"))
import people  # noqa: E402
import workload  # noqa: E402

DEFAULT_ENGINE = ROOT / "build" / "release" / "bench" / "bench_query"
DATABASE = "people"
PULLED = 1000

# The rules as bench_query's Reach gives them: the recursive body scans all
# follows first, then calls the rule with ?x bound, one nested call per person.
REACH_RULES_PLAIN = "[[(reach ?s ?b) [?s :person/follows ?b]] [(reach ?s ?b) (reach ?s ?x) [?x :person/follows ?b]]]"
# Bounds the plain rules' work. From 20,000 people on, their nesting outgrows
# the engine's depth limit within a second; on 1,000 people they would run for
# many minutes (a query that times out keeps its core busy until it ends).
REACH_PLAIN_FUEL = 1_000_000

Call = Callable[[], Awaitable[Any]]


@dataclass
class Operation:
    """One measured operation: the same work through each path."""

    name: str  # bench_query's name where it has one
    what: str
    api: Callable[[zetrel.Database], Call]
    backend: Callable[[Any, Any], Call]
    untimed: Callable[[zetrel.Database], Call]
    text: Callable[[zetrel.Database], Call] | None
    size: Callable[[Any], int]
    unit: str
    engine: bool = True


def _query(name: str, text: str, *inputs: Any, what: str | None = None, fuel: int | None = None) -> Operation:
    form = edn.loads(text)
    return Operation(
        name, what or text,
        api=lambda db: lambda: db.q(form, *inputs, fuel=fuel),
        backend=lambda backend, view: lambda: backend.query(view, form, inputs, fuel),
        untimed=lambda db: lambda: db.q(form, *inputs, fuel=fuel, timeout=None),
        text=lambda db: lambda: db.q(text, *inputs, fuel=fuel),
        size=lambda result: len(result) if isinstance(result, list) else int(result),
        unit="reachable" if name.startswith("Reach") else "rows")


def _pulls(name: str, text: str) -> Operation:
    form = edn.loads(text)
    eids = [workload.entity_id(n) for n in range(1, PULLED + 1)]
    return Operation(
        name, f"pull_many {text} persons 1..{PULLED:,}",
        api=lambda db: lambda: db.pull_many(form, eids),
        backend=lambda backend, view: lambda: asyncio.gather(*(backend.pull(view, form, e) for e in eids)),
        untimed=lambda db: lambda: db.pull_many(form, eids, timeout=None),
        text=lambda db: lambda: db.pull_many(text, eids),
        size=len, unit="entities")


def _datoms(name: str, what: str, index: str, *components: Any) -> Operation:
    return Operation(
        name, what,
        api=lambda db: lambda: db.datoms(index, *components),
        backend=lambda backend, view: lambda: backend.datoms(view, index, components, 0),
        untimed=lambda db: lambda: db.datoms(index, *components, timeout=None),
        text=None, size=len, unit="datoms", engine=False)


def operations() -> list[Operation]:
    person_1 = workload.entity_id(1)
    return [
        _query("Q1", people.Q1),
        _query("Q2", people.Q2),
        _query("Q3", people.Q3),
        _query("Q4", people.Q4),
        _query("QPred1", people.QPRED1),
        _query("QPred2", people.QPRED2, 50000, what=people.QPRED2 + " with 50000"),
        _query("Aggregate", people.AGGREGATE),
        _query("Reach", people.REACH, edn.loads(REACH_RULES_PLAIN), person_1,
               what=people.REACH + " with the plain rules", fuel=REACH_PLAIN_FUEL),
        _query("ReachStepInOr", people.REACH, edn.loads(people.REACH_RULES), person_1,
               what=people.REACH + " with the step in an `or`"),
        _pulls("PullNested", people.PULL_NESTED),
        _pulls("PullStar", people.PULL_STAR),
        _datoms("DatomsIvan", ':avet :person/name "Ivan"', "avet", K("person/name"), "Ivan"),
        _datoms("DatomsAge", ":aevt :person/age", "aevt", K("person/age")),
    ]


# The sizes each operation must give, where the workload publishes one.
def published_size(name: str, n: int) -> int | None:
    datoms, ivans, ivans_male, rich, _ = workload.EXPECTED[n]
    return {"Q1": ivans, "Q2": ivans, "Q3": ivans_male, "Q4": ivans_male, "QPred1": rich, "QPred2": rich,
            "DatomsIvan": ivans, "DatomsAge": n, "PullNested": PULLED, "PullStar": PULLED}.get(name)


# ---------------------------------------------------------------------------
# Measuring.


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def summary(seconds: list[float]) -> dict[str, float]:
    return {"median_us": statistics.median(seconds) * 1e6, "p90_us": percentile(seconds, 0.9) * 1e6,
            "min_us": min(seconds) * 1e6}


async def once(call: Call) -> tuple[float, Any]:
    started = time.perf_counter()
    result = await call()
    return time.perf_counter() - started, result


@dataclass
class Measured:
    name: str
    what: str
    unit: str
    size: int | None = None
    expected_size: int | None = None
    runs: int = 0
    paths: dict[str, dict[str, float]] = field(default_factory=dict)
    error: str | None = None
    engine: dict[str, Any] | None = None

    @property
    def overhead_pct(self) -> float | None:
        if "api" not in self.paths or "backend" not in self.paths:
            return None
        api, backend = self.paths["api"]["median_us"], self.paths["backend"]["median_us"]
        return (api - backend) / backend * 100

    def as_json(self) -> dict[str, Any]:
        return {"name": self.name, "what": self.what, "unit": self.unit, "size": self.size,
                "expected_size": self.expected_size, "runs": self.runs, "paths": self.paths,
                "overhead_pct": self.overhead_pct, "error": self.error, "engine": self.engine}


async def measure(op: Operation, db: zetrel.Database, n: int, runs: int, budget: float) -> Measured:
    out = Measured(op.name, op.what, op.unit, expected_size=published_size(op.name, n))
    backend, view = db._backend, db._view  # the very objects the Database drives
    paths = {"backend": op.backend(backend, view), "api": op.api(db), "untimed": op.untimed(db)}
    if op.text is not None:
        paths["text"] = op.text(db)
    started = time.perf_counter()
    try:
        first, result = await once(paths["api"])
    except ZetrelError as error:
        out.error = f"{type(error).__name__}: {error} (after {time.perf_counter() - started:.2f} s)"
        return out
    out.size = op.size(result)
    del result
    # Each path at least once before timing (indexes, caches, statistics),
    # then as many rounds as --runs allows within --budget seconds.
    for call in paths.values():
        await call()
    out.runs = max(3, min(runs, int(budget / (first * len(paths)))))
    times: dict[str, list[float]] = {name: [] for name in paths}
    names = list(paths)
    gc.collect()
    for i in range(out.runs):
        for name in names[i % len(names):] + names[: i % len(names)]:
            seconds, _ = await once(paths[name])
            times[name].append(seconds)
    out.paths = {name: summary(values) for name, values in times.items()}
    return out


async def load(url: str, token: str, want: list[workload.Person]) -> dict[str, float]:
    async with zetrel.connect(url, DATABASE, token=token) as conn:
        await conn.transact(people.SCHEMA)
        basis, seconds = await people.load(conn, want)
    datoms = len(want) * 10
    return {"seconds": seconds, "datoms": datoms, "datoms_per_s": datoms / seconds, "transactions": basis - 1}


async def startup(url: str, token: str, cache: pathlib.Path, starts: int) -> dict[str, Any]:
    async def start() -> tuple[float, float]:
        started = time.perf_counter()
        async with zetrel.connect(url, DATABASE, token=token, direct_storage=True, cache_dir=cache) as conn:
            connected = time.perf_counter() - started
            await conn.db().q(people.Q1)
            answered = time.perf_counter() - started
        return connected, answered

    cold = await start()
    warm = [await start() for _ in range(starts)]
    return {"cold": {"connect_s": cold[0], "first_answer_s": cold[1]},
            "warm": {"starts": starts,
                     "connect_median_s": statistics.median(w[0] for w in warm),
                     "connect_p90_s": percentile([w[0] for w in warm], 0.9),
                     "first_answer_median_s": statistics.median(w[1] for w in warm)}}


async def bench_size(n: int, args: argparse.Namespace, server: people.Transactor, work: pathlib.Path,
                     ops: list[Operation]) -> dict[str, Any]:
    print(f"\n{n:,} people: loading through Connection.transact", flush=True)
    result: dict[str, Any] = {"people": n, "load": await load(server.url, server.token, workload.check(n))}
    started = time.perf_counter()
    server.control("publish")
    result["publish_s"] = time.perf_counter() - started
    print("  start-up from the snapshot", flush=True)
    result["startup"] = await startup(server.url, server.token, work / "cache", args.starts)
    measured = []
    async with zetrel.connect(server.url, DATABASE, token=server.token, direct_storage=True,
                              cache_dir=work / "cache") as conn:
        db = await conn.sync()
        for op in ops:
            print(f"  {op.name}", end="", flush=True)
            m = await measure(op, db, n, args.runs, args.budget)
            print(f": {m.error}" if m.error else f" ({m.runs} rounds)", flush=True)
            measured.append(m)
    result["operations"] = measured
    return result


# ---------------------------------------------------------------------------
# The engine's own figures.


def engine_medians(program: pathlib.Path, sizes: list[int], names: list[str]) -> dict[tuple[str, int], dict]:
    """bench_query's median per (operation, size), or its error."""
    pattern = f"^({'|'.join(map(re.escape, names))})/({'|'.join(map(str, sizes))})/"
    print(f"running {program} --benchmark_filter='{pattern}' (the engine alone)", flush=True)
    run = subprocess.run([str(program), f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                         capture_output=True, text=True, check=False)
    if run.returncode != 0:
        raise SystemExit(f"{program} failed ({run.returncode}): {run.stderr.strip()[-500:]}")
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    out: dict[tuple[str, int], dict] = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        name, size = b["run_name"].split("/")[:2]
        key = (name, int(size))
        if b.get("error_occurred"):
            out[key] = {"error": b.get("error_message", "error")}
        elif b.get("aggregate_name") == "median":
            out[key] = {"median_us": b["real_time"] * scale[b["time_unit"]]}
    return out


# ---------------------------------------------------------------------------
# Showing.


def duration(us: float | None) -> str:
    if us is None:
        return "-"
    if us < 1000:
        return f"{us:.0f} us"
    if us < 1e6:
        return f"{us / 1e3:.2f} ms"
    return f"{us / 1e6:.2f} s"


def table(result: dict[str, Any]) -> str:
    n, load, start = result["people"], result["load"], result["startup"]
    lines = [
        f"\n{n:,} people ({load['datoms']:,} datoms)",
        f"  load     {load['seconds']:.1f} s through Connection.transact, {load['datoms_per_s']:,.0f} datoms/s "
        f"({load['transactions']:,} transactions); publish {result['publish_s']:.2f} s",
        f"  start-up direct storage: cold cache {start['cold']['connect_s']:.3f} s (first answer "
        f"{start['cold']['first_answer_s']:.3f} s); warm cache median {start['warm']['connect_median_s']:.3f} s, "
        f"p90 {start['warm']['connect_p90_s']:.3f} s (first answer {start['warm']['first_answer_median_s']:.3f} s) "
        f"over {start['warm']['starts']} starts",
        "",
        f"  {'operation':<14}{'result':>18}{'api median':>12}{'p90':>10}{'backend':>11}{'p90':>10}"
        f"{'overhead':>10}{'untimed':>10}{'text':>10}{'engine':>10}{'api/engine':>11}",
    ]
    for m in result["operations"]:
        if m.error:
            lines.append(f"  {m.name:<14}  {m.error}")
            continue
        p = m.paths
        mark = "" if m.expected_size in (None, m.size) else " !"
        engine = (m.engine or {}).get("median_us")
        ratio = f"{p['api']['median_us'] / engine:.2f}x" if engine else (m.engine or {}).get("error", "-")
        lines.append(
            f"  {m.name:<14}{f'{m.size:,} {m.unit}{mark}':>18}{duration(p['api']['median_us']):>12}"
            f"{duration(p['api']['p90_us']):>10}{duration(p['backend']['median_us']):>11}"
            f"{duration(p['backend']['p90_us']):>10}{m.overhead_pct:>+9.1f}%"
            f"{duration(p['untimed']['median_us']):>10}{duration(p.get('text', {}).get('median_us')):>10}"
            f"{duration(engine):>10}{ratio:>11}")
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--people", default="20000,100000", help="sizes, comma-separated (default 20000,100000)")
    parser.add_argument("--runs", type=int, default=50, help="timed rounds per operation at most (default 50)")
    parser.add_argument("--budget", type=float, default=15.0,
                        help="seconds of timed rounds per operation at most (default 15; 3 rounds at least)")
    parser.add_argument("--starts", type=int, default=5, help="warm-cache starts (default 5)")
    parser.add_argument("--only", help="operations to run, comma-separated (default all)")
    parser.add_argument("--engine", nargs="?", const=str(DEFAULT_ENGINE), metavar="PATH",
                        help=f"put bench_query's medians alongside (default path {DEFAULT_ENGINE.relative_to(ROOT)})")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON to FILE")
    args = parser.parse_args(argv)

    sizes = [int(s) for s in args.people.split(",")]
    unknown = [n for n in sizes if n not in workload.EXPECTED]
    if unknown:
        parser.error(f"no published figures for {unknown}; sizes: {sorted(workload.EXPECTED)}")
    ops = operations()
    if args.only:
        wanted = args.only.split(",")
        missing = sorted(set(wanted) - {op.name for op in ops})
        if missing:
            parser.error(f"unknown operations {missing}; known: {[op.name for op in ops]}")
        ops = [op for op in ops if op.name in wanted]

    engine: dict[tuple[str, int], dict] = {}
    if args.engine:
        program = pathlib.Path(args.engine)
        if not program.exists():
            parser.error(f"{program} does not exist; build the benchmarks first")
        engine = engine_medians(program, sizes, [op.name for op in ops if op.engine])

    results = []
    for n in sizes:
        work = pathlib.Path(tempfile.mkdtemp(prefix="zetrel-e2e-"))
        server = None
        try:
            server = people.Transactor(work, DATABASE)
            result = asyncio.run(bench_size(n, args, server, work, ops))
        finally:
            if server is not None:
                server.stop()
            shutil.rmtree(work, ignore_errors=True)
        for m in result["operations"]:
            m.engine = engine.get((m.name, n))
        results.append(result)
        print(table(result), flush=True)

    wrong = [f"{m.name} at {r['people']:,}: {m.size} {m.unit}, expected {m.expected_size}"
             for r in results for m in r["operations"] if m.size is not None and m.expected_size not in (None, m.size)]
    if args.json:
        document = {
            "benchmark": "e2e_bench", "version": 1,
            "when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "machine": {"cpus": os.cpu_count(), "python": platform.python_version(), "system": platform.platform()},
            "settings": {"runs": args.runs, "budget_s": args.budget, "starts": args.starts, "pulled": PULLED},
            "sizes": [dict(r, operations=[m.as_json() for m in r["operations"]]) for r in results],
            "wrong_sizes": wrong,
        }
        pathlib.Path(args.json).write_text(json.dumps(document, indent=2) + "\n")
        print(f"\nfigures written to {args.json}")
    if wrong:
        print("WRONG RESULT SIZES: " + "; ".join(wrong), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
