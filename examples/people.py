"""The people workload end to end, through the public API.

Starts ``zetrel-server transactor`` on an SQLite store in a temporary
directory and loads, through a local peer, the workload's 20,000-people data
set and then its 100,000-people data set over it. On that peer, which has
followed every transaction, it reads the database as of the end of the first
load. Then it publishes a snapshot, connects a second local peer that starts
from it (direct storage, with a segment cache in the same directory) and on
the current value runs the workload's queries, the recursive rule, pulls,
index scans and a transaction. Every answer is printed with its timing and
checked: against the workload's published figures where there are some,
otherwise against the generator's own data. Exits 1 when an answer differs.
The peers and the transactor are stopped in every case, Ctrl-C included.

    python3 examples/people.py [--quick]

--quick loads 1,000 and then 20,000 people instead.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import pathlib
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import traceback
from collections.abc import Awaitable, Callable, Iterable
from dataclasses import dataclass
from typing import Any

import zetrel
from zetrel import edn
from zetrel.server import find_program
from zetrel.values import Keyword

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
import workload  # noqa: E402

DATABASE = "people"
# Beyond this many seconds an answer is not timed again warm.
WARM_BUDGET = 1.0
WARM_RUNS = 5

# ---------------------------------------------------------------------------
# The schema, the queries and the pull patterns of the workload.

K = Keyword

SCHEMA = """[
  {:db/ident :person/name      :db/valueType :db.type/string  :db/cardinality :db.cardinality/one :db/index true}
  {:db/ident :person/last-name :db/valueType :db.type/string  :db/cardinality :db.cardinality/one}
  {:db/ident :person/sex       :db/valueType :db.type/keyword :db/cardinality :db.cardinality/one}
  {:db/ident :person/age       :db/valueType :db.type/long    :db/cardinality :db.cardinality/one}
  {:db/ident :person/salary    :db/valueType :db.type/long    :db/cardinality :db.cardinality/one}
  {:db/ident :person/follows   :db/valueType :db.type/ref     :db/cardinality :db.cardinality/many}]"""
ATTRIBUTES = ["person/name", "person/last-name", "person/sex", "person/age", "person/salary", "person/follows"]

Q1 = '[:find ?e :where [?e :person/name "Ivan"]]'
Q2 = '[:find ?e ?a :where [?e :person/name "Ivan"] [?e :person/age ?a]]'
Q3 = '[:find ?e ?a :where [?e :person/name "Ivan"] [?e :person/age ?a] [?e :person/sex :male]]'
Q4 = ('[:find ?e ?l ?a :where [?e :person/name "Ivan"] [?e :person/last-name ?l] [?e :person/age ?a]'
      ' [?e :person/sex :male]]')
QPRED1 = "[:find ?e ?s :where [?e :person/salary ?s] [(> ?s 50000)]]"
QPRED2 = "[:find ?e ?s :in $ ?min :where [?e :person/salary ?s] [(> ?s ?min)]]"
AGGREGATE = "[:find ?sex (avg ?age) (count ?e) :where [?e :person/sex ?sex] [?e :person/age ?age]]"
# The people reachable from ?s over :person/follows. The step sits in a
# one-branch `or` so that the recursive call runs first with only the start
# bound: the whole closure is one call of the rule instead of one nested call
# per person reached.
REACH_RULES = "[[(reach ?s ?b) [?s :person/follows ?b]] [(reach ?s ?b) (reach ?s ?x) (or [?x :person/follows ?b])]]"
REACH = "[:find (count ?b) . :in $ % ?s :where (reach ?s ?b)]"
PULL_NESTED = "[:person/name :person/age {:person/follows [:person/name]}]"
PULL_STAR = "[*]"
PULLED = 1000  # the pulls read persons 1 .. PULLED

# ---------------------------------------------------------------------------
# The transactor.


class Transactor:
    """``zetrel-server transactor`` on an SQLite store in a directory of its
    own, reachable only with a token made for this run; stdin is its control
    channel and stderr goes to ``transactor.log`` in that directory."""

    def __init__(self, directory: pathlib.Path, database: str) -> None:
        program = find_program()
        if program is None:
            raise SystemExit("zetrel-server is not installed; run `pip install .` first")
        self.token = secrets.token_urlsafe(32)
        token_file = directory / "token"
        fd = os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as file:
            file.write(self.token + "\n")
        self.log_path = directory / "transactor.log"
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [program, "transactor", "--listen", "127.0.0.1:0", "--data", str(directory / "data"),
                 "--storage", "sqlite", "--database", database, "--token-file", str(token_file),
                 "--publish-every", "0"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
        try:
            assert self.process.stdout is not None
            line = self.process.stdout.readline().strip()
        except BaseException:
            self.stop()
            raise
        prefix = "zetrel-server transactor listening on "
        if not line.startswith(prefix):
            self.stop()
            raise RuntimeError(f"the transactor did not start ({line or 'no output'}):\n{self.log_tail()}")
        self.address = line.removeprefix(prefix)
        self.url = "http://" + self.address

    def control(self, command: str) -> str:
        """Sends one control command; returns the answer after "ok"."""
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if answer != "ok" and not answer.startswith("ok "):
            raise RuntimeError(f"transactor command {command!r} failed: {answer or 'no answer'}")
        return answer.removeprefix("ok").strip()

    def stop(self) -> int:
        """Stops the transactor with SIGTERM (it publishes and exits 0);
        returns its exit status."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                if stream is not None:
                    stream.close()
            except OSError:  # the pipe may already be broken
                pass
        return self.process.returncode

    def log_tail(self, lines: int = 20) -> str:
        try:
            text = self.log_path.read_text(errors="replace")
        except OSError:
            return "(no log)"
        return "\n".join(text.splitlines()[-lines:])


# ---------------------------------------------------------------------------
# Loading.


def person_forms(datoms: Iterable[tuple[int, str, object]]) -> list[list[Any]]:
    """[:db/add e a v] forms for the workload's datoms."""
    add = K("db/add")
    return [[add, e, K(attribute), K(str(value)) if attribute == "person/sex" else value]
            for e, attribute, value in datoms]


def dropped_follows(before: list[workload.Person], after: list[workload.Person]) -> dict[int, list[int]]:
    """Per entity id, the follows of ``before`` that ``after`` does not keep.

    Attributes of cardinality one replace their old value on assertion; the
    follows of cardinality many have to be retracted explicitly."""
    dropped = {}
    for old, new in zip(before, after):
        gone = [workload.entity_id(f) for f in old.follows if f not in new.follows]
        if gone:
            dropped[workload.entity_id(old.number)] = gone
    return dropped


class Progress:
    """A live bar on a terminal; a few plain lines otherwise."""

    def __init__(self, label: str, total: int, unit: str) -> None:
        self.label, self.total, self.unit = label, total, unit
        self.live = sys.stdout.isatty()
        self.started = time.perf_counter()
        self.shown = 0.0
        self.next_quarter = 1

    def update(self, done: int) -> None:
        elapsed = time.perf_counter() - self.started
        rate = done / elapsed if elapsed > 0 else 0.0
        if self.live:
            if done < self.total and elapsed - self.shown < 0.1:
                return
            self.shown = elapsed
            width = 30
            filled = width * done // self.total
            bar = "#" * filled + "." * (width - filled)
            print(f"\r  {self.label} [{bar}] {done:,}/{self.total:,} {self.unit}, {rate:,.0f} {self.unit}/s ",
                  end="", flush=True)
        elif done * 4 >= self.next_quarter * self.total:
            while done * 4 >= self.next_quarter * self.total:
                self.next_quarter += 1
            print(f"  {self.label}: {done:,}/{self.total:,} {self.unit} in {elapsed:.1f} s "
                  f"({rate:,.0f} {self.unit}/s)", flush=True)

    def finish(self) -> float:
        elapsed = time.perf_counter() - self.started
        if self.live:
            print(flush=True)
        return elapsed


async def load(conn: zetrel.Connection, people: list[workload.Person],
               replaced: list[workload.Person] | None = None) -> tuple[int, float]:
    """Transacts ``people``, 100 a transaction, with a progress line; over an
    earlier data set ``replaced``, retracts the follows that it drops. Returns
    the basis t after the last transaction and the seconds it took."""
    dropped = dropped_follows(replaced, people) if replaced else {}
    retract = K("db/retract")
    follows = K("person/follows")
    progress = Progress(f"{len(people):,} people", len(people), "people")
    basis = 0
    done = 0
    for _, datoms in workload.transactions(people):
        forms = person_forms(datoms)
        entities = dict.fromkeys(e for e, _, _ in datoms)
        for e in entities:
            forms.extend([retract, e, follows, f] for f in dropped.get(e, ()))
        report = await conn.transact(forms)
        basis = report.basis_t
        done += len(entities)
        progress.update(done)
    return basis, progress.finish()


# ---------------------------------------------------------------------------
# What the answers should be, from the generator.


@dataclass
class Expected:
    """The answers for one data set, computed from the generated people."""

    people: list[workload.Person]
    datoms: int
    ivans: int
    ivans_male: int
    rich: int

    @classmethod
    def of(cls, people: list[workload.Person]) -> Expected:
        datoms, ivans, ivans_male, rich, _ = workload.EXPECTED[len(people)]
        return cls(people, datoms, ivans, ivans_male, rich)

    def q2(self) -> set[tuple[Any, ...]]:
        return {(workload.entity_id(p.number), p.age) for p in self.people if p.name == "Ivan"}

    def q1(self) -> set[tuple[Any, ...]]:
        return {(e,) for e, _ in self.q2()}

    def q3(self) -> set[tuple[Any, ...]]:
        return {(workload.entity_id(p.number), p.age) for p in self.people if p.name == "Ivan" and p.sex == "male"}

    def q4(self) -> set[tuple[Any, ...]]:
        return {(workload.entity_id(p.number), p.last_name, p.age)
                for p in self.people if p.name == "Ivan" and p.sex == "male"}

    def qpred(self) -> set[tuple[Any, ...]]:
        return {(workload.entity_id(p.number), p.salary) for p in self.people if p.salary > 50000}

    def aggregate(self) -> dict[Keyword, tuple[float, int]]:
        out = {}
        for sex in ("female", "male"):
            ages = [p.age for p in self.people if p.sex == sex]
            out[K(sex)] = (statistics.fmean(ages), len(ages))
        return out

    def reachable(self, start: int = 1) -> int:
        """People reachable from person ``start`` in one or more steps."""
        seen: set[int] = set()
        frontier = list(self.people[start - 1].follows)
        while frontier:
            n = frontier.pop()
            if n not in seen:
                seen.add(n)
                frontier.extend(self.people[n - 1].follows)
        return len(seen)

    def pull_nested(self, number: int) -> dict[Any, Any]:
        p = self.people[number - 1]
        return {K("person/name"): p.name, K("person/age"): p.age,
                K("person/follows"): sorted(self.people[f - 1].name for f in p.follows)}

    def pull_star(self, number: int) -> dict[Any, Any]:
        p = self.people[number - 1]
        return {K("db/id"): workload.entity_id(number), K("person/name"): p.name, K("person/last-name"): p.last_name,
                K("person/sex"): K(p.sex), K("person/age"): p.age, K("person/salary"): p.salary,
                K("person/follows"): sorted(workload.entity_id(f) for f in p.follows)}


def nested_as_compared(pulled: dict[Any, Any] | None) -> dict[Any, Any] | None:
    """A nested pull with the follows' names sorted: the pull gives them in
    entity order, the generator in draw order."""
    if pulled is None:
        return None
    out = dict(pulled)
    out[K("person/follows")] = sorted(f[K("person/name")] for f in pulled.get(K("person/follows"), []))
    return out


def star_as_compared(pulled: dict[Any, Any] | None) -> dict[Any, Any] | None:
    if pulled is None:
        return None
    out = dict(pulled)
    out[K("person/follows")] = sorted(f[K("db/id")] for f in pulled.get(K("person/follows"), []))
    return out


# ---------------------------------------------------------------------------
# Running, timing, showing and checking.


class Checks:
    """Compares answers with what they should be, prints the verdict and
    remembers every mismatch."""

    def __init__(self) -> None:
        self.failed: list[str] = []
        self.passed = 0

    def expect(self, what: str, got: Any, want: Any, *, shown: str | None = None) -> bool:
        if got == want:
            self.passed += 1
            print(f"      ok: {what}{'' if shown is None else ' = ' + shown}")
            return True
        self.failed.append(what)
        print(f"      MISMATCH: {what}: got {abbreviate(got)}, expected {abbreviate(want)}")
        return False


def abbreviate(value: Any, items: int = 3, width: int = 110) -> str:
    """EDN text of at most ``items`` elements of a result and ``width`` characters."""
    if isinstance(value, (list, set, frozenset)) and len(value) > items:
        head = " ".join(edn.dumps(v) for v in list(value)[:items])
        text = f"[{head} ...] ({len(value):,} in all)"
    else:
        text = edn.dumps(value)
    return text if len(text) <= width else text[: width - 3] + "..."


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.2f} ms" if seconds < 1 else f"{seconds:.2f} s"


async def timed(label: str, call: Callable[[], Awaitable[Any]]) -> Any:
    """Runs ``call`` once and prints its answer with the time it took; then,
    when that was quick, a few more times for the warm median."""
    started = time.perf_counter()
    answer = await call()
    first = time.perf_counter() - started
    warm: list[float] = []
    while len(warm) < WARM_RUNS and first * (len(warm) + 1) < WARM_BUDGET:
        started = time.perf_counter()
        await call()
        warm.append(time.perf_counter() - started)
    timing = ms(first) + (f", warm median {ms(statistics.median(warm))}" if warm else "")
    print(f"  {label}\n      {abbreviate(answer)}\n      {timing}")
    return answer


def as_rows(result: list[Any]) -> set[tuple[Any, ...]]:
    return {tuple(row) for row in result}


async def run_queries(db: zetrel.Database, want: Expected, checks: Checks) -> None:
    """The workload's queries, pulls and scans on one database value."""
    published = f"(published for {len(want.people):,} people)"

    rows = as_rows(await timed(f"q1  {Q1}", lambda: db.q(Q1)))
    checks.expect(f"people named Ivan {published}", len(rows), want.ivans, shown=f"{want.ivans:,}")
    checks.expect("q1 entities", rows, want.q1())

    rows = as_rows(await timed(f"q2  {Q2}", lambda: db.q(Q2)))
    checks.expect("q2 rows", rows, want.q2())

    rows = as_rows(await timed(f"q3  {Q3}", lambda: db.q(Q3)))
    checks.expect(f"men named Ivan {published}", len(rows), want.ivans_male, shown=f"{want.ivans_male:,}")
    checks.expect("q3 rows", rows, want.q3())

    rows = as_rows(await timed(f"q4  {Q4}", lambda: db.q(Q4)))
    checks.expect("q4 rows", rows, want.q4())

    rows = as_rows(await timed(f"qpred1  {QPRED1}", lambda: db.q(QPRED1)))
    checks.expect(f"salaries above 50,000 {published}", len(rows), want.rich, shown=f"{want.rich:,}")
    checks.expect("qpred1 rows", rows, want.qpred())

    rows = as_rows(await timed(f"qpred2  {QPRED2}  with ?min 50000", lambda: db.q(QPRED2, 50000)))
    checks.expect("qpred2 rows", rows, want.qpred())

    result = await timed(f"aggregate  {AGGREGATE}", lambda: db.q(AGGREGATE))
    # Averages to 9 places: the engine may add the ages in another order.
    checks.expect("average age and count by sex", {row[0]: (round(row[1], 9), row[2]) for row in result},
                  {sex: (round(avg, 9), count) for sex, (avg, count) in want.aggregate().items()})

    start = workload.entity_id(1)
    reached = await timed(f"reach  {REACH}  with % the rules above, ?s person 1 ({start})",
                          lambda: db.q(REACH, edn.loads(REACH_RULES), start))
    checks.expect("people reachable from person 1", reached, want.reachable(), shown=f"{want.reachable():,}")

    numbers = range(1, PULLED + 1)
    eids = [workload.entity_id(n) for n in numbers]
    pulled = await timed(f"pull_many  {PULL_NESTED}  persons 1..{PULLED:,}", lambda: db.pull_many(PULL_NESTED, eids))
    checks.expect("nested pulls", [nested_as_compared(p) for p in pulled], [want.pull_nested(n) for n in numbers])
    pulled = await timed(f"pull_many  {PULL_STAR}  persons 1..{PULLED:,}", lambda: db.pull_many(PULL_STAR, eids))
    checks.expect("[*] pulls", [star_as_compared(p) for p in pulled], [want.pull_star(n) for n in numbers])

    datoms = await timed('datoms  :avet :person/name "Ivan"',
                         lambda: db.datoms(zetrel.Index.AVET, K("person/name"), "Ivan"))
    checks.expect("AVET datoms of Ivan", {d.e for d in datoms}, {e for (e,) in want.q1()})

    async def person_datoms() -> int:
        return sum([len(await db.datoms(zetrel.Index.AEVT, K(a))) for a in ATTRIBUTES])

    count = await timed("datoms  :aevt of each :person/ attribute, counted", person_datoms)
    checks.expect(f"datoms {published}", count, want.datoms, shown=f"{want.datoms:,}")


async def transact_one(conn: zetrel.Connection, db: zetrel.Database, want: Expected, checks: Checks) -> None:
    """One new person with a temporary id, read back from the value after it."""
    tx = ('[{:db/id "ada" :person/name "Ada" :person/last-name "Lovelace" :person/sex :female :person/age 36'
          f' :person/salary 99000 :person/follows {workload.entity_id(1)}}}]')
    started = time.perf_counter()
    report = await conn.transact(tx)
    elapsed = time.perf_counter() - started
    print(f"  transact  {tx}\n      t {report.basis_before} -> {report.basis_t} "
          f"at {report.tx_instant.isoformat(timespec='milliseconds')}, tempids {report.tempids}\n      {ms(elapsed)}")
    eid = report.tempids.get("ada")
    if not checks.expect('tempid "ada" resolved', eid is not None, True):
        return
    back = await timed(f"pull  {PULL_NESTED}  the new person", lambda: report.db_after.pull(PULL_NESTED, eid))
    checks.expect("the new person read back", back, {K("person/name"): "Ada", K("person/age"): 36,
                                                     K("person/follows"): [{K("person/name"): want.people[0].name}]})
    after = len(await report.db_after.q(QPRED1))
    before = len(await db.q(QPRED1))
    checks.expect("salaries above 50,000 after / before the transaction (values never change)",
                  (after, before), (want.rich + 1, want.rich))
    latest = await conn.sync()
    checks.expect("the connection's latest value holds the transaction", (await latest.stats()).basis_t >= report.basis_t,
                  True)


async def run(args: argparse.Namespace, server: Transactor, work: pathlib.Path, checks: Checks) -> None:
    small, large = (1000, 20000) if args.quick else (20000, 100000)
    print(f"generating the workload: {small:,} and {large:,} people (checked against the published checksums)")
    small_want, large_want = Expected.of(workload.check(small)), Expected.of(workload.check(large))

    print(f"\nloading through a local peer (a transaction per 100 people) into {server.url}")
    async with zetrel.connect(server.url, DATABASE, token=server.token) as loader:
        report = await loader.transact(SCHEMA)
        print(f"  schema: {len(ATTRIBUTES)} attributes at t={report.basis_t}")
        small_t, seconds = await load(loader, small_want.people)
        print(f"  {small:,} people ({small_want.datoms:,} datoms) in {seconds:.1f} s, up to t={small_t}")
        # The first people of a larger data set are not the smaller data set
        # (each person's follows are drawn among all of them), so the larger
        # one replaces the smaller: the as-of view keeps the smaller one.
        large_t, seconds = await load(loader, large_want.people, replaced=small_want.people)
        print(f"  {large:,} people ({large_want.datoms:,} datoms) over them in {seconds:.1f} s, up to t={large_t}")

        # A peer that starts from a published snapshot holds the datoms
        # current at the snapshot only; this one followed every transaction,
        # so its views of the past are complete.
        then = loader.db().as_of(small_t)
        print(f"\nas of t={small_t}, between the two loads: {small:,} people, on the loading peer  {then!r}"
              f"\n  (% for reach: {REACH_RULES})")
        await run_queries(then, small_want, checks)

        history = await timed("datoms  :eavt person 1 :person/name, history view",
                              lambda: loader.db().history().datoms(zetrel.Index.EAVT, workload.entity_id(1),
                                                                   K("person/name")))
        old, new = small_want.people[0].name, large_want.people[0].name
        want_history = [(old, True)] if old == new else [(old, True), (old, False), (new, True)]
        checks.expect("person 1's names over time", [(d.v, d.added) for d in history], want_history)

    started = time.perf_counter()
    server.control("publish")
    print(f"\nsnapshot published in {ms(time.perf_counter() - started)}")

    cache = work / "segment-cache"
    print(f"local peer from the snapshot: direct storage, segment cache in {cache}")
    started = time.perf_counter()
    async with zetrel.connect(server.url, DATABASE, token=server.token, direct_storage=True, cache_dir=cache) as conn:
        db = await conn.sync()
        stats = await db.stats()
        print(f"  connected in {ms(time.perf_counter() - started)}: {db!r}, basis t={stats.basis_t}, "
              f"{stats.datom_count:,} datoms, {stats.entity_count:,} entities")

        print(f"\ncurrent value: {large:,} people   (% for reach: {REACH_RULES})")
        await run_queries(db, large_want, checks)

        print("\na transaction")
        await transact_one(conn, db, large_want, checks)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="1,000 and 20,000 people instead of 20,000 and 100,000")
    args = parser.parse_args(argv)

    started = time.perf_counter()
    work = pathlib.Path(tempfile.mkdtemp(prefix="zetrel-people-"))
    checks = Checks()
    server = None
    status = 1
    try:
        server = Transactor(work, DATABASE)
        print(f"transactor: {server.url}, SQLite store in {work / 'data'}")
        asyncio.run(run(args, server, work, checks))
        status = 0
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        status = 130
    except Exception:  # reported, then everything is shut down
        print(file=sys.stderr)
        traceback.print_exc()
    finally:
        if server is not None:
            code = server.stop()
            print(f"\ntransactor stopped (exit status {code})")
            if code != 0:
                print(f"the transactor did not stop cleanly; its log ends with:\n{server.log_tail()}", file=sys.stderr)
                status = status or 1
        shutil.rmtree(work, ignore_errors=True)

    if checks.failed:
        print(f"FAILED: {len(checks.failed)} of {len(checks.failed) + checks.passed} checks differ: "
              + "; ".join(checks.failed), file=sys.stderr)
        return 1
    if status == 0:
        print(f"all {checks.passed} checks passed in {time.perf_counter() - started:.1f} s")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
