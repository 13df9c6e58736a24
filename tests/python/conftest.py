"""Shared fixtures: the installed ``zetrel-server`` program as a subprocess.

``start_transactor(*extra_args, data_dir=None, databases=("test",),
listen=("127.0.0.1:0",), wait=True)`` starts ``zetrel-server transactor`` on
free ports and a fresh data directory (or ``data_dir``, to restart on the same
one) and, with ``wait``, returns once every listener has printed its ready
line. ``transactor`` is one such server with the defaults. Every process a
test started is killed at teardown, whatever the test did.
"""

from __future__ import annotations

import itertools
import queue
import re
import signal
import subprocess
import threading
from pathlib import Path

import pytest

from zetrel.server import find_program

READY_LINE = re.compile(r"zetrel-server (?P<role>transactor|peer-server) listening on (?P<host>\S+):(?P<port>\d+)")
START_TIMEOUT = 60.0  # a start replays every database's log
ANSWER_TIMEOUT = 30.0
STOP_TIMEOUT = 60.0  # a stop publishes every changed database


class ServerGone(AssertionError):
    """The program ended (or went quiet) while a test waited for it."""


class ServerProcess:
    """A running ``zetrel-server`` with its stdin as the control channel.

    stdout and stderr are drained by threads, so that a chatty server never
    blocks on a full pipe: stdout lines queue up for ``wait_ready`` and
    ``control``, stderr text accumulates in ``stderr``.
    """

    def __init__(self, program: str, args: list[str], data_dir: Path | None):
        self.args = args
        self.data_dir = data_dir
        self.ready_lines: list[str] = []
        self._lines: queue.Queue[str | None] = queue.Queue()
        self._stderr: list[str] = []
        self._stderr_lock = threading.Lock()
        self.process = subprocess.Popen(
            [program, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            encoding="utf-8",
            errors="replace",
        )
        self._readers = [
            threading.Thread(target=self._read_stdout, daemon=True),
            threading.Thread(target=self._read_stderr, daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read_stdout(self) -> None:
        for line in self.process.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def _read_stderr(self) -> None:
        for line in self.process.stderr:
            with self._stderr_lock:
                self._stderr.append(line)

    @property
    def stderr(self) -> str:
        """Everything the program wrote to stderr so far."""
        with self._stderr_lock:
            return "".join(self._stderr)

    @property
    def running(self) -> bool:
        return self.process.poll() is None

    @property
    def endpoints(self) -> list[str]:
        return [READY_LINE.fullmatch(line)["host"] + ":" + READY_LINE.fullmatch(line)["port"] for line in self.ready_lines]

    @property
    def urls(self) -> list[str]:
        """The endpoints as the clients take them."""
        return ["http://" + endpoint for endpoint in self.endpoints]

    @property
    def url(self) -> str:
        return self.urls[0]

    @property
    def endpoint(self) -> str:
        return self.endpoints[0]

    @property
    def ports(self) -> list[int]:
        return [int(READY_LINE.fullmatch(line)["port"]) for line in self.ready_lines]

    @property
    def port(self) -> int:
        return self.ports[0]

    def _next_line(self, timeout: float, waiting_for: str) -> str:
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise ServerGone(f"no {waiting_for} within {timeout} s; stderr:\n{self.stderr}") from None
        if line is None:
            self._lines.put(None)  # later reads see the end too
            code = self.process.wait(timeout=STOP_TIMEOUT)
            raise ServerGone(f"zetrel-server exited with {code} before {waiting_for}; stderr:\n{self.stderr}")
        return line

    def wait_ready(self, listeners: int, timeout: float = START_TIMEOUT) -> None:
        """Reads one ready line per listener; anything else on stdout first is an error."""
        while len(self.ready_lines) < listeners:
            line = self._next_line(timeout, "ready line")
            if not READY_LINE.fullmatch(line):
                raise ServerGone(f"unexpected output before the ready lines: {line!r}; stderr:\n{self.stderr}")
            self.ready_lines.append(line)

    def control(self, command: str, timeout: float = ANSWER_TIMEOUT) -> str:
        """Sends one control command and returns its answer line."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self._next_line(timeout, f"answer to {command!r}")

    def control_all(self, commands: list[str], timeout: float = ANSWER_TIMEOUT) -> list[str]:
        """Sends every command at once, then reads their answers in order."""
        self.process.stdin.write("".join(command + "\n" for command in commands))
        self.process.stdin.flush()
        return [self._next_line(timeout, f"answer to {command!r}") for command in commands]

    def close_stdin(self) -> None:
        self.process.stdin.close()

    def send_signal(self, number: int = signal.SIGTERM, timeout: float = STOP_TIMEOUT) -> int:
        """Sends a signal and returns the exit status once the program ends."""
        self.process.send_signal(number)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise ServerGone(f"zetrel-server still runs {timeout} s after signal {number}") from None

    def stop(self, number: int = signal.SIGTERM) -> None:
        """Stops the program with a signal and checks that it exited 0."""
        code = self.send_signal(number)
        if code != 0:
            raise ServerGone(f"zetrel-server exited with {code} after signal {number}; stderr:\n{self.stderr}")

    def wait(self, timeout: float = START_TIMEOUT) -> int:
        """Waits for the program to end on its own; its exit status."""
        return self.process.wait(timeout=timeout)

    def kill(self) -> None:
        if self.running:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except OSError:
                pass
        for reader in self._readers:
            reader.join(timeout=5)


@pytest.fixture(scope="session")
def zetrel_server_program() -> str:
    """The path of the installed zetrel-server program."""
    program = find_program()
    if program is None:
        pytest.fail("zetrel-server is not installed; run `pip install .` first")
    return program


@pytest.fixture
def start_transactor(tmp_path, zetrel_server_program):
    started: list[ServerProcess] = []
    numbers = itertools.count()

    def start(*extra_args, data_dir=None, databases=("test",), listen=("127.0.0.1:0",), wait=True):
        if data_dir is None:
            data_dir = tmp_path / f"data-{next(numbers)}"
        args = ["transactor"]
        for address in listen:
            args += ["--listen", address]
        args += ["--data", str(data_dir)]
        for name in databases:
            args += ["--database", name]
        args += [str(arg) for arg in extra_args]
        server = ServerProcess(zetrel_server_program, args, Path(data_dir))
        started.append(server)
        if wait:
            server.wait_ready(len(listen))
        return server

    yield start
    for server in started:
        server.kill()


@pytest.fixture
def transactor(start_transactor):
    """A transactor serving the database "test" on a free port."""
    return start_transactor()


@pytest.fixture
def start_peer_server(tmp_path, zetrel_server_program):
    """``start(transactor, *extra_args, database="test")`` starts ``zetrel-server
    peer-server`` on a free port in front of a running transactor."""
    started: list[ServerProcess] = []

    def start(transactor: ServerProcess, *extra_args, database: str = "test", wait: bool = True):
        args = ["peer-server", "--listen", "127.0.0.1:0", "--database", database]
        for url in transactor.urls:
            args += ["--transactor", url]
        args += [str(arg) for arg in extra_args]
        server = ServerProcess(zetrel_server_program, args, None)
        started.append(server)
        if wait:
            server.wait_ready(1)
        return server

    yield start
    for server in started:
        server.kill()


@pytest.fixture
def run_zetrel_server(zetrel_server_program):
    """Runs zetrel-server to its end: run(*args, timeout=...) -> CompletedProcess."""

    def run(*args, timeout: float = START_TIMEOUT) -> subprocess.CompletedProcess:
        return subprocess.run(
            [zetrel_server_program, *[str(arg) for arg in args]],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run
