"""The ``zetrel`` command line, run as ``python -m zetrel`` against real servers.

A module-wide transactor (databases "test" and "scratch") with a peer server
in front of "test" is loaded once through the command line; the read tests
then ask it through both a local peer and the peer server. Tests of tokens,
``serve`` and interruption start what they need. The JSON mapping and the
splitting of transaction files into top-level forms are checked in process.
"""

from __future__ import annotations

import dataclasses
import datetime as dt
import json
import os
import pty
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import uuid

import pytest

from conftest import READY_LINE, ServerProcess
from zetrel import cli, edn
from zetrel.values import EdnList, EntityId, Keyword as K, Symbol, Tagged

UTC = dt.timezone.utc
RUN_TIMEOUT = 60.0
ANN_ID = uuid.UUID("6f1c2a4e-8b8e-4a55-9a4c-2d5e0f4b1c11")
CY = "Cy [3]; not a comment"

# Four transactions as a person would write them: the schema spread over
# lines, then one per line, with a comment, a discarded form and brackets and
# a semicolon inside a string.
PEOPLE = """\
; the schema
[{:db/ident :person/name :db/valueType :db.type/string :db/cardinality :db.cardinality/one
  :db/unique :db.unique/identity}
 {:db/ident :person/age :db/valueType :db.type/long :db/cardinality :db.cardinality/one :db/index true}
 {:db/ident :person/born :db/valueType :db.type/instant :db/cardinality :db.cardinality/one}
 {:db/ident :person/id :db/valueType :db.type/uuid :db/cardinality :db.cardinality/one}
 {:db/ident :person/friend :db/valueType :db.type/ref :db/cardinality :db.cardinality/many}]
[{:db/id "ann" :person/name "Ann" :person/age 30 :person/born #inst "1994-05-01T00:00:00Z" :person/id #uuid "%s"}]
#_[{:person/name "Nobody"}] [{:db/id "bob" :person/name "Bob" :person/age 40 :person/friend [:person/name "Ann"]}]
[{:person/name "%s" :person/age 50}]
""" % (ANN_ID, CY)

AGES = '[:find ?n ?a :where [?e :person/name ?n] [?e :person/age ?a]]'
ANN_AGE = '[:find ?a . :where [?e :person/name "Ann"] [?e :person/age ?a]]'


def environment(**extra: str) -> dict[str, str]:
    """This process's environment without ZETREL_* variables, plus ``extra``."""
    variables = {key: value for key, value in os.environ.items() if not key.startswith("ZETREL_")}
    variables.update(extra)
    return variables


def command(*args) -> list[str]:
    return [sys.executable, "-m", "zetrel", *[str(arg) for arg in args]]


def zetrel(*args, input=None, env=None, timeout=RUN_TIMEOUT) -> subprocess.CompletedProcess:
    """Runs the command line to its end."""
    return subprocess.run(
        command(*args), input=input, capture_output=True, text=True, timeout=timeout,
        env=environment(**(env or {})), stdin=None if input is not None else subprocess.DEVNULL,
    )


def ok(result: subprocess.CompletedProcess) -> str:
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    return result.stdout


def one_error_line(result: subprocess.CompletedProcess, status: int) -> str:
    """The single "zetrel: ..." line a failure must leave on stderr."""
    assert result.returncode == status, (result.returncode, result.stderr)
    assert "Traceback" not in result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("zetrel: "), result.stderr
    return lines[0]


def unused_url() -> str:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


@dataclasses.dataclass
class World:
    transactor: ServerProcess
    peer_server: ServerProcess
    load: subprocess.CompletedProcess  # transact --file of PEOPLE
    reports: list[dict]
    birthday: dict  # Ann turns 31, in a transaction of its own

    @property
    def local(self) -> list[str]:
        return ["--transactor", self.transactor.url]

    @property
    def ann(self) -> int:
        return self.reports[1][K("tempids")]["ann"]


@pytest.fixture(scope="module")
def world(zetrel_server_program, tmp_path_factory):
    data = tmp_path_factory.mktemp("cli")
    transactor = ServerProcess(
        zetrel_server_program,
        ["transactor", "--listen", "127.0.0.1:0", "--data", str(data / "data"),
         "--database", "test", "--database", "scratch"],
        data / "data",
    )
    peer_server = None
    try:
        transactor.wait_ready(1)
        peer_server = ServerProcess(
            zetrel_server_program,
            ["peer-server", "--listen", "127.0.0.1:0", "--database", "test", "--transactor", transactor.url],
            None,
        )
        peer_server.wait_ready(1)
        people = data / "people.edn"
        people.write_text(PEOPLE, encoding="utf-8")
        load = zetrel("--transactor", transactor.url, "transact", "--file", people)
        reports = [edn.loads(line) for line in ok(load).splitlines()]
        birthday = edn.loads(ok(zetrel(
            "transact", "--transactor", transactor.url, '[[:db/add [:person/name "Ann"] :person/age 31]]'
        )))
        yield World(transactor, peer_server, load, reports, birthday)
    finally:
        for server in (peer_server, transactor):
            if server is not None:
                server.kill()


@pytest.fixture(params=["local", "remote"])
def via(request, world) -> list[str]:
    """The options that reach the database through a local peer or the peer server."""
    if request.param == "local":
        return world.local
    return ["--peer-server", world.peer_server.url]


# ---- transact -------------------------------------------------------------------


def test_a_file_of_several_transactions_commits_them_in_order(world):
    assert world.load.stderr == ""  # stderr is a pipe: no progress drawn
    assert [r[K("basis-before")] for r in world.reports] == [0, 1, 2, 3]
    assert [r[K("basis-t")] for r in world.reports] == [1, 2, 3, 4]
    assert [sorted(r[K("tempids")]) for r in world.reports] == [[], ["ann"], ["bob"], []]
    assert all(isinstance(r[K("tx-instant")], dt.datetime) for r in world.reports)
    assert world.birthday[K("basis-t")] == 5
    names = edn.loads(ok(zetrel(*world.local, "query", "[:find [?n ...] :where [_ :person/name ?n]]")))
    assert sorted(names) == ["Ann", "Bob", CY]  # the discarded form was not sent


def test_transact_from_stdin_and_from_an_argument(world):
    scratch = [*world.local, "--database", "scratch"]
    schema_and_one = (
        "[{:db/ident :thing/n :db/valueType :db.type/long :db/cardinality :db.cardinality/one}]\n"
        '[{:db/id "one" :thing/n 1}]\n'
    )
    reports = ok(zetrel(*scratch, "transact", "-", input=schema_and_one)).splitlines()
    assert len(reports) == 2 and "one" in edn.loads(reports[1])[K("tempids")]

    report = json.loads(ok(zetrel(*scratch, "--format", "json", "transact", '[{:db/id "two" :thing/n 2}]')))
    assert set(report) == {"basis_before", "basis_t", "tx_instant", "tempids"}
    assert report["basis_t"] == report["basis_before"] + 1
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", report["tx_instant"])
    numbers = edn.loads(ok(zetrel(*scratch, "query", "[:find [?n ...] :where [_ :thing/n ?n]]")))
    assert sorted(numbers) == [1, 2]
    assert edn.loads(ok(zetrel(*scratch, "query", "[:find ?e . :in $ ?n :where [?e :thing/n ?n]]", "2"))) \
        == report["tempids"]["two"]


def test_an_edn_error_anywhere_in_a_file_commits_nothing(world, tmp_path):
    scratch = [*world.local, "--database", "scratch"]
    before = edn.loads(ok(zetrel(*scratch, "stats")))[K("basis-t")]
    path = tmp_path / "bad.edn"
    path.write_text('[{:db/ident :bad/n :db/valueType :db.type/long :db/cardinality :db.cardinality/one}]\n'
                    "[{:bad/n 1}]\n"
                    "  [{:bad/n 2} {:bad/n 3]\n", encoding="utf-8")
    line = one_error_line(zetrel(*scratch, "transact", "--file", path), 2)
    # The position is in the file, past the start of the third transaction.
    assert re.fullmatch(rf"zetrel: {re.escape(str(path))}, line 3, column 24: .+", line), line
    assert edn.loads(ok(zetrel(*scratch, "stats")))[K("basis-t")] == before


def test_a_refused_transaction_stops_the_load_and_says_how_far_it_got(world, tmp_path):
    scratch = [*world.local, "--database", "scratch"]
    path = tmp_path / "refused.edn"
    path.write_text("[{:thing/n 10}]\n[{:no/such-attribute 1}]\n[{:thing/n 11}]\n", encoding="utf-8")
    result = zetrel(*scratch, "transact", "--file", path)
    line = one_error_line(result, 1)
    assert "line 2, column 1" in line and "transaction 2 of 3 failed" in line, line
    assert ":no/such-attribute" in line and "(1 committed before it)" in line, line
    assert len(result.stdout.splitlines()) == 1  # the report of the one that committed
    numbers = edn.loads(ok(zetrel(*scratch, "query", "[:find [?n ...] :where [_ :thing/n ?n]]")))
    assert 10 in numbers and 11 not in numbers


# ---- reads ---------------------------------------------------------------------------


def test_query_in_edn_and_json(world, via):
    assert sorted(edn.loads(ok(zetrel(*via, "query", AGES)))) == [["Ann", 31], ["Bob", 40], [CY, 50]]

    born = json.loads(ok(zetrel(
        *via, "--format", "json", "query",
        "[:find ?born ?id ?ident :in $ ?n :where [?e :person/name ?n] [?e :person/born ?born] "
        "[?e :person/id ?id] [(ground :person/born) ?ident]]",
        '"Ann"',
    )))
    assert born == [["1994-05-01T00:00:00.000Z", str(ANN_ID), ":person/born"]]


def test_query_explain_and_profile(world, via):
    plan = ok(zetrel(*via, "query", "--explain", AGES)).splitlines()
    assert plan[0] == "where, bound on entry: nothing"
    assert plan[1].split() == ["#", "clause", "tier", "estimate", "scan"]
    assert [line.split()[1] for line in plan[2:]] == ["[?e", "[?e"]

    table = ok(zetrel(*via, "query", "--profile", AGES)).splitlines()
    assert table[0].split()[:2] == ["#", "clause"] and table[-1].split()[0] == "total"
    profile = json.loads(ok(zetrel(*via, "--format", "json", "query", "--profile", AGES)))
    assert sorted(profile["result"]) == [["Ann", 31], ["Bob", 40], [CY, 50]]
    assert profile["fuel"] == profile["datoms"] == sum(c["datoms"] for c in profile["clauses"])
    assert [c["clause"] for c in profile["clauses"]] == [
        c["clause"] for c in json.loads(ok(zetrel(*via, "--format", "json", "query", "--explain", AGES)))["where"]["clauses"]]
    assert zetrel(*via, "query", "--explain", "--profile", AGES).returncode == 2


def test_pull_in_edn_and_json(world, via):
    bob = edn.loads(ok(zetrel(*via, "pull", "[* {:person/friend [:person/name]}]", '[:person/name "Bob"]')))
    assert bob[K("person/name")] == "Bob"
    assert bob[K("person/friend")] == [{K("person/name"): "Ann"}]

    both = json.loads(ok(zetrel(
        *via, "pull", "[:person/name :person/age :person/born]", world.ann, '[:person/name "Bob"]', "--format", "json"
    )))
    assert both == [
        {":person/name": "Ann", ":person/age": 31, ":person/born": "1994-05-01T00:00:00.000Z"},
        {":person/name": "Bob", ":person/age": 40},
    ]


def test_datoms_and_stats_in_edn_and_json(world, via):
    rows = json.loads(ok(zetrel(*via, "--format", "json", "datoms", "aevt", ":person/age")))
    assert all(set(row) == {"e", "a", "v", "tx", "added"} for row in rows)
    assert sorted(row["v"] for row in rows) == [31, 40, 50]
    assert {row["e"]: row["v"] for row in rows}[world.ann] == 31

    rows = edn.loads(ok(zetrel(*via, "datoms", "eavt", world.ann, ":person/age", "--limit", "1")))
    assert len(rows) == 1 and rows[0][0] == world.ann and rows[0][2:] == [rows[0][2], rows[0][3], True]
    assert rows[0][2] == 31

    stats = edn.loads(ok(zetrel(*via, "stats")))
    assert stats[K("basis-t")] == 5 and stats[K("datom-count")] > 0
    stats_json = json.loads(ok(zetrel(*via, "stats", "--format", "json")))
    assert stats_json == {
        "basis_t": 5,
        "datom_count": stats[K("datom-count")],
        "entity_count": stats[K("entity-count")],
        "attribute_count": stats[K("attribute-count")],
    }


def test_views_as_of_since_and_history(world):
    before_birthday = world.reports[-1]
    instant = before_birthday[K("tx-instant")].isoformat()
    assert edn.loads(ok(zetrel(*world.local, "query", ANN_AGE))) == 31
    assert edn.loads(ok(zetrel(*world.local, "query", "--as-of", "4", ANN_AGE))) == 30
    assert edn.loads(ok(zetrel(*world.local, "--as-of", instant, "query", ANN_AGE))) == 30

    since = edn.loads(ok(zetrel(*world.local, "datoms", "aevt", ":person/age", "--since", "4")))
    assert [(row[2], row[4]) for row in since] == [(31, True)]
    history = json.loads(ok(zetrel(*world.local, "datoms", "eavt", world.ann, ":person/age",
                                   "--history", "--format", "json")))
    assert sorted((row["v"], row["added"]) for row in history) == [(30, False), (30, True), (31, True)]


# ---- errors ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["--database", "nope", "stats"], 1, r'^zetrel: unknown database "nope"$'),
        (["query", "[:find ?x :where [?e :person/name ?n]]"], 1, r"^zetrel: .*\?x"),
        (["query", "[:find ?n\n :where [?e :person/name ?n]}"], 2, r"^zetrel: query, line 2, column 29: \S"),
    ],
    ids=["unknown-database", "query-error", "query-edn"],
)
def test_errors_are_one_line_with_a_status(world, args, status, message):
    result = zetrel(*world.local, *args)
    assert re.search(message, one_error_line(result, status))
    assert result.stdout == ""


@pytest.mark.parametrize(
    "args, message",
    [
        (["query", AGES, "[1 2"], r"^zetrel: input 1, line 1, column \d+: \S"),
        (["pull", "[*]", "[:person/name"], r"^zetrel: entity, line 1, column \d+: \S"),
        (["datoms", "eavt", "1", "#inst \"10000-01-01T00:00:00Z\""], r"^zetrel: component 2, line 1, column \d+: "),
        (["transact", '[:db/add "x" :person/name "X"]'], r"one form, not a transaction"),
        (["transact", '[1]\n {:a 1}'], r"^zetrel: transaction, line 2, column 2: a transaction is a vector"),
        (["stats", "--as-of", "1", "--history"], r"one of --as-of, --since and --history"),
        (["stats", "--as-of", "2024-05-01T12:00"], r"needs a time zone"),
        (["datoms", "xyz"], r"invalid choice: 'xyz'"),
        (["--peer-server", "http://127.0.0.1:1", "--direct-storage", "stats"], r"not with --peer-server"),
        ([], r"choose a command"),
    ],
    ids=["input-edn", "entity-edn", "component-instant", "one-form", "not-a-vector", "two-views",
         "naive-instant", "bad-index", "remote-direct", "no-command"],
)
def test_usage_and_edn_errors_exit_2_before_connecting(args, message, capsys):
    # In process, aimed at a port nobody listens on: these fail before connecting.
    at = [] if "--peer-server" in args else ["--transactor", unused_url()]
    assert cli.main([*at, *args]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1 and re.search(message, err), err


@pytest.mark.parametrize("option", ["--transactor", "--peer-server"])
def test_nothing_listening(option):
    url = unused_url()
    line = one_error_line(zetrel(option, url, "--timeout", "10", "stats"), 1)
    assert "failed to connect" in line and url in line


def test_ctrl_c_exits_130_quietly():
    # A port whose connections are accepted by the kernel and never answered:
    # connecting waits until interrupted.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        process = subprocess.Popen(
            command("--transactor", url, "stats"), env=environment(),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        try:
            time.sleep(1.5)
            assert process.poll() is None, process.communicate()
            process.send_signal(signal.SIGINT)
            stdout, stderr = process.communicate(timeout=30)
        finally:
            process.kill()
    assert process.returncode == 130
    assert stdout == "" and stderr == ""


def test_ctrl_c_during_a_load_says_what_was_committed(world, tmp_path):
    path = tmp_path / "long.edn"
    path.write_text(
        "[{:db/ident :load/n :db/valueType :db.type/long :db/cardinality :db.cardinality/one}]\n"
        + "".join(f"[{{:load/n {i}}}]\n" for i in range(2999)),
        encoding="utf-8",
    )
    process = subprocess.Popen(
        command(*world.local, "--database", "scratch", "transact", "--file", path), env=environment(),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        reports = [process.stdout.readline() for _ in range(20)]
        process.send_signal(signal.SIGINT)
        rest, stderr = process.communicate(timeout=30)
    finally:
        process.kill()
    committed = len(reports) + len(rest.splitlines())
    assert process.returncode == 130, stderr
    assert committed < 3000
    note = re.fullmatch(r"zetrel: interrupted: ([\d,]+) of 3,000 transactions committed"
                        r"(; transaction ([\d,]+) may or may not have been committed)?\n", stderr)
    assert note and int(note[1].replace(",", "")) == committed, stderr
    assert note[3] is None or int(note[3].replace(",", "")) == committed + 1


# ---- the token ------------------------------------------------------------------------------


def test_the_token_comes_from_a_file_or_the_environment_never_argv(start_transactor, tmp_path):
    token = tmp_path / "token"
    token.write_text("s3cret-token\n")
    transactor = start_transactor("--token-file", token)
    at = ["--transactor", transactor.url]

    assert edn.loads(ok(zetrel(*at, "--token-file", token, "stats")))[K("basis-t")] == 0
    assert edn.loads(ok(zetrel(*at, "stats", env={"ZETREL_TOKEN": "s3cret-token"})))[K("basis-t")] == 0
    one_error_line(zetrel(*at, "stats"), 1)

    wrong = tmp_path / "wrong"
    wrong.write_text("not-the-token-42\n")
    assert "not-the-token-42" not in one_error_line(zetrel(*at, "--token-file", wrong, "stats"), 1)
    refused = one_error_line(zetrel(*at, "stats", "--token", "s3cret-token"), 2)
    assert "s3cret-token" not in refused and "--token-file" in refused


# ---- progress on a terminal --------------------------------------------------------------------


def run_with_terminal_stderr(*args) -> tuple[int, str, str]:
    """Runs the command line with stderr on a pseudo-terminal: (status, stdout, terminal text)."""
    leader, follower = pty.openpty()
    try:
        process = subprocess.Popen(
            command(*args), env=environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=follower,
        )
    finally:
        os.close(follower)
    seen = bytearray()
    reader = threading.Thread(target=lambda: seen.extend(_drain(leader)), daemon=True)
    reader.start()
    stdout = process.stdout.read().decode()
    process.wait(timeout=RUN_TIMEOUT)
    reader.join(timeout=10)
    os.close(leader)
    return process.returncode, stdout, seen.decode(errors="replace")


def _drain(fd: int) -> bytes:
    chunks = []
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def test_progress_is_drawn_only_on_a_terminal(world, tmp_path):
    def load(path, first):
        path.write_text(
            "[{:db/ident :counted/n :db/valueType :db.type/long :db/cardinality :db.cardinality/one}]\n"
            + "".join(f"[{{:counted/n {first + i}}}]\n" for i in range(40)),
            encoding="utf-8",
        )
        return path

    scratch = [*world.local, "--database", "scratch"]
    status, stdout, terminal = run_with_terminal_stderr(*scratch, "transact", "--file", load(tmp_path / "a.edn", 0))
    assert status == 0, terminal
    assert len(stdout.splitlines()) == 41 and "\x1b" not in stdout
    assert "41/41 tx" in terminal and "tx/s" in terminal
    assert re.search(r"committed 41 transactions \(basis t \d+ to \d+\) in [\d.]+ s", terminal)

    status, stdout, terminal = run_with_terminal_stderr(*world.local, "--direct-storage", "stats")
    assert status == 0, terminal
    assert edn.loads(stdout)[K("basis-t")] == 5
    assert re.search(r"loading 'test' from its snapshot in storage \([\d.]+ s elapsed\)", terminal)

    # The same load with stderr on a pipe leaves stderr empty.
    result = zetrel(*scratch, "transact", "--file", load(tmp_path / "b.edn", 100))
    assert result.returncode == 0 and len(result.stdout.splitlines()) == 41
    assert result.stderr == ""


# ---- serve ----------------------------------------------------------------------------------------


class Served:
    """``zetrel serve`` as a subprocess whose stdout lines queue up."""

    def __init__(self, *args):
        self.process = subprocess.Popen(
            command("serve", *args), env=environment(),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        self.lines: queue.Queue[str | None] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout=60.0) -> str:
        line = self.lines.get(timeout=timeout)
        assert line is not None, self.process.stderr.read()
        return line

    def stop(self, number) -> int:
        self.process.send_signal(number)
        return self.process.wait(timeout=60)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def accepts(url: str) -> bool:
    host, port = url.removeprefix("http://").split(":")
    try:
        with socket.create_connection((host, int(port)), timeout=2):
            return True
    except OSError:
        return False


def test_serve_starts_stops_on_signals_and_keeps_its_data(tmp_path):
    data = tmp_path / "served"
    schema = "[{:db/ident :served/n :db/valueType :db.type/long :db/cardinality :db.cardinality/one}]"
    query = "[:find ?e . :where [?e :db/ident :served/n]]"
    served = Served(data, "--listen", "127.0.0.1:0", "--database", "test", "--database", "other")
    try:
        ready = READY_LINE.fullmatch(served.line())
        assert ready and ready["role"] == "transactor"
        url = f"http://{ready['host']}:{ready['port']}"
        banner = "\n".join(served.line() for _ in range(4))
        assert f'"test", "other" from {data}' in banner
        assert f"zetrel --transactor {url} query" in banner and "Ctrl-C" in banner

        ok(zetrel("--transactor", url, "--database", "other", "transact", schema))
        assert served.stop(signal.SIGINT) == 0
        assert not accepts(url)
        assert any(data.iterdir())
    finally:
        served.kill()

    again = Served(data, "--listen", "127.0.0.1:0", "--database", "other")
    try:
        ready = READY_LINE.fullmatch(again.line())
        url = f"http://{ready['host']}:{ready['port']}"
        assert isinstance(edn.loads(ok(zetrel("--transactor", url, "--database", "other", "query", query))), int)
        assert again.stop(signal.SIGTERM) == 0
        assert not accepts(url)
    finally:
        again.kill()


def test_a_killed_serve_takes_its_server_along(tmp_path):
    served = Served(tmp_path / "killed", "--listen", "127.0.0.1:0")
    try:
        ready = READY_LINE.fullmatch(served.line())
        url = f"http://{ready['host']}:{ready['port']}"
        assert accepts(url)
        served.process.kill()
        served.process.wait()
        deadline = time.monotonic() + 30
        while accepts(url) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not accepts(url)
    finally:
        served.kill()


def test_serve_reports_a_server_that_cannot_start(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        served = Served(tmp_path / "d", "--listen", f"127.0.0.1:{taken.getsockname()[1]}")
        try:
            status = served.process.wait(timeout=60)
            stderr = served.process.stderr.read()
        finally:
            served.kill()
    assert status != 0
    assert stderr.splitlines()[-1].startswith("zetrel: zetrel-server stopped with status"), stderr
    assert "Traceback" not in stderr


# ---- in process: the JSON mapping and the splitting of transaction files -----------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (K("person/name"), ":person/name"),
        (Symbol("?e"), "?e"),
        (True, True),
        (EntityId(42), 42),
        (frozenset({3, 1, 2}), [1, 2, 3]),
        (EdnList([1, "a"]), [1, "a"]),
        ((1, 2), [1, 2]),
        (dt.datetime(2024, 5, 1, 12, 0, 0, 123000, tzinfo=UTC), "2024-05-01T12:00:00.123Z"),
        (dt.datetime(2024, 5, 1, 14, 0, tzinfo=dt.timezone(dt.timedelta(hours=2))), "2024-05-01T12:00:00.000Z"),
        (ANN_ID, str(ANN_ID)),
        (b"\x00\xff", "00ff"),
        (float("nan"), "NaN"),
        (float("-inf"), "-Infinity"),
        (1.5, 1.5),
        ({K("a"): frozenset({K("b"), K("a")}), "s": None}, {":a": [":a", ":b"], "s": None}),
        ({1: "x", (2, 3): "y"}, [[1, "x"], [[2, 3], "y"]]),
        ({K("a"): 1, ":a": 2}, [[":a", 1], [":a", 2]]),  # keys that would collide
        (Tagged("point", [1, 2]), "#point [1 2]"),
    ],
    ids=lambda value: type(value).__name__,
)
def test_json_mapping(value, expected):
    assert cli._json_value(value) == expected


@pytest.mark.parametrize(
    "text, forms",
    [
        ("[1] [2]\n[3]", ["[1]", "[2]", "[3]"]),
        ('["a]" \\] ";" \\;] ; [not a form]\n[2]', ['["a]" \\] ";" \\;]', "[2]"]),
        ('["say \\"]\\""] [2]', ['["say \\"]\\""]', "[2]"]),
        ("#_ [1] [2] #_#_ [3] [4] [5]", ["[2]", "[5]"]),
        ('#inst "2020-01-01T00:00:00Z" #my/tag[1] #{1} {:a [1]} ##Inf', [
            '#inst "2020-01-01T00:00:00Z"', "#my/tag[1]", "#{1}", "{:a [1]}", "##Inf"]),
        ("[1 2", ["[1 2"]),  # unterminated: left for the reader to reject
        ("[1]] [2]", ["[1]", "] [2]"]),
        ("", []),
        (" ; only a comment\n#_[1]\n", []),
    ],
)
def test_top_level_forms(text, forms):
    assert [text[start:end] for start, end in cli._top_level_forms(text)] == forms
