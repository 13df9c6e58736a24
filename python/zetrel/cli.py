"""The ``zetrel`` command line (also ``python -m zetrel``).

    zetrel transact --file people.edn
    zetrel query '[:find ?n :where [?e :person/name ?n]]'
    zetrel query --profile '[:find ?n :where [?e :person/name ?n]]'
    zetrel --format json pull '[*]' '[:person/email "ann@example.com"]'
    zetrel serve ./zetrel-data

The data commands (query, pull, datoms, stats, transact) connect a local peer
to the transactors (``--transactor``, optionally starting from the snapshot in
storage with ``--direct-storage``) or a remote peer to a peer server
(``--peer-server``). They read EDN from their arguments, a file or stdin, and
print EDN or JSON on stdout. ``serve`` runs ``zetrel-server transactor`` on an
SQLite store in a directory.

Errors are one line "zetrel: <message>" on stderr. Exit status: 0 done,
1 the operation failed, 2 bad usage or unreadable EDN, 130 Ctrl-C; ``serve``
exits with the server's status. Progress is drawn on stderr only when stderr
is a terminal, so nothing of it reaches a pipe or a log file.

JSON output: keywords are ":ns/name" strings, symbols strings, vectors, lists
and sets arrays (sets sorted by their JSON text), instants ISO 8601 strings in
UTC, UUIDs strings, byte sequences lowercase hex strings, non-finite floats
the strings "NaN", "Infinity" and "-Infinity", and any other value its EDN
text. A map whose keys all become strings (strings, keywords, symbols) and
stay distinct is an object; any other map is an array of [key, value] pairs.
"""

from __future__ import annotations

import argparse
import asyncio
import bisect
import contextlib
import datetime as _dt
import json
import logging
import math
import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time
import uuid
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any, NoReturn, TextIO

import zetrel
from zetrel import edn
from zetrel._api import Explain, Profile
from zetrel.errors import ZetrelError
from zetrel.values import EdnList, EntityId, Keyword, Symbol

__all__ = ["main"]

PROG = "zetrel"
DEFAULT_TRANSACTOR = "http://127.0.0.1:4334"
DEFAULT_DATABASE = "test"
DEFAULT_PORT = 4334
DEFAULT_DATA_DIR = "zetrel-data"
INDEXES = ("eavt", "aevt", "avet", "vaet")

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE

# The line zetrel-server prints once it accepts connections.
_READY_LINE = re.compile(r"zetrel-server transactor listening on (?P<host>\S+):(?P<port>\d+)")


class Failure(Exception):
    """A failure shown as one line on stderr, ending the program with ``status``."""

    def __init__(self, message: str, status: int = EXIT_FAILED) -> None:
        super().__init__(message)
        self.message = message
        self.status = status


class _Interrupted(Exception):
    """Ctrl-C, noticed by the command itself."""


# ---- progress on a terminal ---------------------------------------------------


class _Progress:
    """One status line on stderr, redrawn in place. Does nothing unless the
    stream is a terminal: progress is for a person watching, never for logs."""

    INTERVAL = 0.1  # seconds between redraws

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        # Log records of the library may come from its own threads.
        self._lock = threading.RLock()
        try:
            self.enabled = stream.isatty()
        except (AttributeError, ValueError):
            self.enabled = False
        self._shown = False
        self._text = ""
        self._last = -math.inf

    def _width(self) -> int:
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError):
            columns = 0
        return max(20, columns - 1) if columns > 0 else 79  # 0: the terminal does not say

    def show(self, text: str, *, force: bool = False) -> None:
        if not self.enabled:
            return
        with self._lock:
            now = time.monotonic()
            if not force and now - self._last < self.INTERVAL:
                return
            self._last = now
            self._text = text
            self.stream.write("\r" + text[: self._width()] + "\x1b[K")
            self.stream.flush()
            self._shown = True

    def around(self, stream: TextIO, text: str) -> None:
        """Writes text on a stream; when the status line is on the same
        terminal, it steps aside and comes back below the text."""
        with self._lock:
            shown = self._shown and stream.isatty()
            if shown:
                self.clear()
            stream.write(text)
            stream.flush()
            if shown:
                self.show(self._text, force=True)

    def clear(self) -> None:
        """Removes the status line (before other output, and at the end)."""
        with self._lock:
            if self._shown:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
                self._shown = False

    def finish(self, text: str) -> None:
        """Replaces the status line with a last line that stays."""
        if self.enabled:
            with self._lock:
                self.stream.write("\r" + text + "\x1b[K\n")
                self.stream.flush()
                self._shown = False


class _LogLines(logging.Handler):
    """The library's log records as "zetrel: warning: ..." lines on stderr,
    stepping around the progress line."""

    def __init__(self, progress: _Progress) -> None:
        super().__init__()
        self._progress = progress

    def emit(self, record: logging.LogRecord) -> None:
        try:
            text = f"{PROG}: {record.levelname.lower()}: {record.getMessage()}\n"
            self._progress.around(self._progress.stream, text)
        except Exception:
            self.handleError(record)


def _bar(done: int, total: int, width: int = 24) -> str:
    filled = width if total <= 0 else min(width, done * width // total)
    return "[" + "#" * filled + "-" * (width - filled) + "]"


def _duration(seconds: float) -> str:
    seconds = int(seconds)
    return f"{seconds // 60}:{seconds % 60:02d}" if seconds >= 60 else f"{seconds}s"


class _Spinner:
    """Spins with the elapsed seconds while a block awaits (connecting)."""

    FRAMES = "|/-\\"

    def __init__(self, progress: _Progress, label: str, delay: float) -> None:
        self._progress = progress
        self._label = label
        self._delay = delay
        self._task: asyncio.Task[None] | None = None

    async def _spin(self) -> None:
        started = time.monotonic()
        await asyncio.sleep(self._delay)
        frame = 0
        while True:
            elapsed = time.monotonic() - started
            self._progress.show(f"{self.FRAMES[frame % 4]} {self._label} ({elapsed:.1f} s elapsed)", force=True)
            frame += 1
            await asyncio.sleep(_Progress.INTERVAL)

    async def __aenter__(self) -> _Spinner:
        if self._progress.enabled:
            self._task = asyncio.create_task(self._spin())
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        if self._task is not None:
            # Not awaited: a cancelled sleep never draws again, and awaiting it
            # here could swallow a cancellation meant for the caller.
            self._task.cancel()
        self._progress.clear()


# ---- reading EDN ----------------------------------------------------------------


def _edn_failure(error: edn.EdnError, source: str, line_offset: int = 0, column_offset: int = 0) -> Failure:
    """The one-line message of an EDN error, positioned in its source.

    ``line_offset``/``column_offset`` place a fragment that starts inside a
    larger text: its first line continues the text's line ``line_offset + 1``
    at column ``column_offset + 1``.
    """
    column = error.column + column_offset if error.line == 1 else error.column
    return Failure(f"{source}, line {error.line + line_offset}, column {column}: {error.reason}", EXIT_USAGE)


def _read_edn(text: str, source: str) -> Any:
    """One EDN value read from text given by the user."""
    try:
        return edn.loads(text)
    except edn.EdnError as error:
        raise _edn_failure(error, source) from None
    except ValueError as error:  # EDN that Python cannot hold, such as a year past 9999
        raise Failure(f"{source}: {error}", EXIT_USAGE) from None


def _read_text(path: str, source: str) -> str:
    """A file's text ("-": stdin), as UTF-8."""
    try:
        if path == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as file:
                data = file.read()
    except OSError as error:
        raise Failure(f"cannot read {source}: {error.strerror or error}") from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Failure(f"{source} is not UTF-8 text (byte {error.start})", EXIT_USAGE) from None


# The tokens that decide where top-level forms end. Every character belongs to
# one of them (a lone backslash to an atom), so nothing is skipped unseen.
_TOKEN = re.compile(
    r"""
      [\s,]+ | ;[^\n]*                                  # whitespace, commas and comments
    | (?P<string>"[^"\\]*(?:\\.[^"\\]*)*")
    | (?P<unterminated>")
    | (?P<discard>\#_)
    | (?P<open>\#\{|[(\[{])
    | (?P<close>[)\]}])
    | (?P<atom>(?:\\.?|[^\s,;"()\[\]{}\\])[^\s,;"()\[\]{}]*)  # also tags and character literals
    """,
    re.VERBOSE | re.DOTALL,
)


def _top_level_forms(text: str) -> Iterator[tuple[int, int]]:
    """The (start, end) offsets of each top-level EDN form in ``text``.

    Only enough of EDN is understood to find where forms end: strings,
    character literals, comments, brackets, tags (kept with the form they
    tag) and ``#_`` discards (dropped with the form they discard). Whatever
    is malformed ends up in a fragment of its own for the reader to reject
    with a proper message.
    """
    depth = 0
    start: int | None = None  # where the pending fragment begins
    prefixes: list[str] = []  # at depth 0: "tag" or "discard", awaiting their form
    for token in _TOKEN.finditer(text):
        kind = token.lastgroup
        if kind is None:
            continue
        if depth == 0 and start is None:
            start = token.start()
        if kind == "unterminated":
            break  # the reader says so
        if kind == "open":
            depth += 1
            continue
        if kind == "close":
            depth -= 1
            if depth < 0:
                break  # unbalanced: the rest goes to the reader as it is
            if depth > 0:
                continue
        elif kind == "discard":
            if depth == 0:
                prefixes.append("discard")
            continue
        elif depth > 0:
            continue
        elif kind == "atom" and token.group().startswith("#") and not token.group().startswith("##"):
            prefixes.append("tag")  # ##Inf is a value, #inst a tag
            continue
        # A form ended at depth 0: it completes the fragment unless a prefix takes it.
        while prefixes and prefixes[-1] == "tag":
            prefixes.pop()
        if prefixes:
            prefixes.pop()  # a discard swallowed the form
            if not prefixes:
                start = None  # only discarded text so far: nothing to read
            continue
        assert start is not None
        yield start, token.end()
        start = None
    if start is not None:
        yield start, len(text)


class _Lines:
    """Line and column (1-based) of offsets in a text."""

    def __init__(self, text: str) -> None:
        self._starts = [0] + [m.end() for m in re.finditer("\n", text)]

    def position(self, offset: int) -> tuple[int, int]:
        index = bisect.bisect_right(self._starts, offset) - 1
        return index + 1, offset - self._starts[index] + 1


class _TransactionText:
    """The transactions of one text: one vector of forms, or several top-level
    vectors one after another (one per line, or spread over lines)."""

    def __init__(self, text: str, source: str) -> None:
        self.text = text
        self.source = source

    def read(self) -> list[list[Any]]:
        """Every transaction, all read before any is sent so that a typo
        commits nothing. The reader takes the whole text as the elements of
        one vector, in one native pass; a failure is then looked for again
        form by form, to say where it is."""
        try:
            # The newline keeps a comment on the last line from hiding "]".
            transactions: list[list[Any]] = edn.loads("[" + self.text + "\n]")
        except (edn.EdnError, ValueError) as error:
            raise self._failure_of_a_form() or self._failure(error) from None
        for number, forms in enumerate(transactions):
            if not isinstance(forms, list):
                raise Failure(f"{self.where(number)}: a transaction is a vector of forms, not {_kind(forms)}",
                              EXIT_USAGE)
            if forms and isinstance(forms[0], Keyword):
                raise Failure(f"{self.where(number)}: this is one form, not a transaction; "
                              f"put it in a vector of forms: [{_shortened(edn.dumps(forms))}]", EXIT_USAGE)
        return transactions

    def where(self, index: int) -> str:
        """"SOURCE, line L, column C" of the transaction at ``index``."""
        for number, (begin, _) in enumerate(_top_level_forms(self.text)):
            if number == index:
                line, column = _Lines(self.text).position(begin)
                return f"{self.source}, line {line}, column {column}"
        return self.source

    def _failure_of_a_form(self) -> Failure | None:
        lines = None
        for begin, end in _top_level_forms(self.text):
            try:
                edn.loads(self.text[begin:end])
            except (edn.EdnError, ValueError) as error:
                lines = lines or _Lines(self.text)
                line, column = lines.position(begin)
                return self._failure(error, line - 1, column - 1)
        return None

    def _failure(self, error: Exception, line_offset: int = 0, column_offset: int = -1) -> Failure:
        if isinstance(error, edn.EdnError):
            return _edn_failure(error, self.source, line_offset, column_offset)
        return Failure(f"{self.source}: {error}", EXIT_USAGE)


def _shortened(text: str, limit: int = 60) -> str:
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _kind(value: Any) -> str:
    if isinstance(value, dict):
        return "a map"
    if isinstance(value, (set, frozenset)):
        return "a set"
    if isinstance(value, EdnList):
        return "a list"
    return _shortened(edn.dumps(value), 40)


# ---- writing EDN and JSON -----------------------------------------------------------


def _json_value(value: Any) -> Any:
    """The JSON form of a value read from Zetrel (the mapping in the module's doc)."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        if math.isfinite(value):
            return value
        return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")
    if isinstance(value, Keyword):
        return ":" + value.value
    if isinstance(value, Symbol):
        return value.value
    if isinstance(value, EntityId):
        return value.value
    if isinstance(value, _dt.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(_dt.timezone.utc)
            return value.replace(tzinfo=None).isoformat(timespec="milliseconds") + "Z"
        return value.isoformat(timespec="milliseconds")
    if isinstance(value, uuid.UUID):
        return str(value)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, (list, tuple, EdnList)):
        return [_json_value(item) for item in value]
    if isinstance(value, (set, frozenset)):
        items = [_json_value(item) for item in value]
        return sorted(items, key=_json_text)
    if isinstance(value, dict):
        pairs = [(_json_value(key), _json_value(item)) for key, item in value.items()]
        keys = [key for key, _ in pairs]
        if all(isinstance(key, str) for key in keys) and len(set(keys)) == len(keys):
            return dict(pairs)
        return [[key, item] for key, item in pairs]
    return edn.dumps(value)


def _json_text(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, allow_nan=False)


def _layout(opener: str, items: list[str], closer: str, indent: str, separator: str = "") -> str:
    """A collection with one item per line: a top-level result reads and
    diffs better that way (JSON separates items with commas, EDN needs none)."""
    return opener + (separator + "\n" + indent).join(items) + closer


class _Output:
    """Writes results on stdout in EDN or JSON."""

    def __init__(self, form: str, stream: TextIO, progress: _Progress) -> None:
        self.form = form
        self.stream = stream
        self.progress = progress

    @property
    def json(self) -> bool:
        return self.form == "json"

    def record(self, fields: dict[str, Any]) -> Any:
        """A record the command line makes (stats, a transaction report): a map
        with keyword keys in EDN (basis_t as :basis-t), plain keys in JSON."""
        if self.json:
            return dict(fields)
        return {Keyword(name.replace("_", "-")): value for name, value in fields.items()}

    def render(self, value: Any, *, top: bool = True) -> str:
        if self.json:
            value = _json_value(value)
            if top and isinstance(value, list):
                return _layout("[", [_json_text(item) for item in value], "]", " ", ",")
            if top and isinstance(value, dict):
                items = [f"{_json_text(key)}: {_json_text(item)}" for key, item in value.items()]
                return _layout("{", items, "}", " ", ",")
            return _json_text(value)
        if top and isinstance(value, dict):
            return _layout("{", [f"{edn.dumps(key)} {edn.dumps(item)}" for key, item in value.items()], "}", " ")
        if top and isinstance(value, (list, tuple)):
            return _layout("[", [edn.dumps(item) for item in value], "]", " ")
        if top and isinstance(value, EdnList):
            return _layout("(", [edn.dumps(item) for item in value], ")", " ")
        return edn.dumps(value)  # a set too: dumps knows its fixed order

    def write(self, value: Any, *, top: bool = True) -> None:
        self.progress.around(self.stream, self.render(value, top=top) + "\n")

    def write_unless(self, interrupted: bool, value: Any) -> None:
        """Writes a result, unless Ctrl-C came while it was being computed."""
        if interrupted:
            raise _Interrupted
        self.write(value)


# ---- options ----------------------------------------------------------------------


def _point(text: str) -> int | _dt.datetime:
    """A basis t or an ISO 8601 instant with its time zone."""
    if re.fullmatch(r"\d+", text):
        return int(text)
    try:
        instant = _dt.datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is neither a basis t nor an ISO 8601 instant (e.g. 2024-05-01T12:00:00Z)"
        ) from None
    if instant.tzinfo is None:
        raise argparse.ArgumentTypeError(f"the instant {text!r} needs a time zone, e.g. {text}Z for UTC")
    return instant


def _positive_int(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        number = 0
    if number <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, not {text!r}")
    return number


def _seconds(text: str) -> float:
    try:
        number = float(text)
    except ValueError:
        number = -1.0
    if not math.isfinite(number) or number < 0:
        raise argparse.ArgumentTypeError(f"expected seconds (0: no limit), not {text!r}")
    return number


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise Failure(f"{message} (see '{self.prog} --help')", EXIT_USAGE)


class _RefuseToken(argparse.Action):
    """``--token``: refused without echoing the value."""

    def __call__(
        self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
        values: str | Sequence[Any] | None, option_string: str | None = None,
    ) -> None:
        parser.error(
            "tokens are not taken on the command line, where other users can see them; "
            "use --token-file FILE or the environment variable ZETREL_TOKEN"
        )


def _add_connection_options(parser: argparse.ArgumentParser, suppress: bool) -> None:
    unset = argparse.SUPPRESS if suppress else None
    group = parser.add_argument_group("connection")
    group.add_argument(
        "--transactor", action="append", metavar="URL", default=unset,
        help=f"a transactor to follow; repeatable, tried in order (default: $ZETREL_TRANSACTOR or {DEFAULT_TRANSACTOR})",
    )
    group.add_argument("--peer-server", metavar="URL", default=unset,
                       help="ask this peer server instead of following a transactor")
    group.add_argument("--database", metavar="NAME", default=unset,
                       help=f"the database (default: $ZETREL_DATABASE or {DEFAULT_DATABASE})")
    group.add_argument("--token-file", metavar="FILE", default=unset,
                       help="send the token this file holds (default: $ZETREL_TOKEN, if set)")
    group.add_argument("--token", nargs="?", action=_RefuseToken, default=unset, help=argparse.SUPPRESS)
    group.add_argument("--tls", action="store_true", default=unset,
                       help="use TLS (implied by https:// URLs)")
    group.add_argument("--tls-ca", metavar="FILE", default=unset,
                       help="trust this CA certificate (PEM) instead of the system's roots")
    group.add_argument("--tls-domain", metavar="NAME", default=unset,
                       help="the name the server's certificate must carry")
    group.add_argument("--direct-storage", action="store_true", default=unset,
                       help="start from the snapshot in the transactor's storage, read from this machine")
    group.add_argument("--cache-dir", metavar="DIR", default=unset,
                       help="keep a segment cache of that storage here (with --direct-storage)")
    group.add_argument("--cache-bytes", type=_positive_int, metavar="N", default=unset,
                       help="the segment cache's capacity (default 1 GiB)")
    group.add_argument("--timeout", type=_seconds, metavar="SECONDS", default=unset,
                       help="bound on connecting and on each operation (default 60; 0: none)")
    group.add_argument("--format", choices=("edn", "json"), default=unset, help="output format (default edn)")
    group.add_argument("-v", "--verbose", action="count", default=unset,
                       help="also show the library's notes (-v) and debugging details (-vv) on stderr")


def _add_view_options(parser: argparse.ArgumentParser, suppress: bool) -> None:
    unset = argparse.SUPPRESS if suppress else None
    group = parser.add_argument_group("database view (one at most)")
    group.add_argument("--as-of", type=_point, metavar="T|INSTANT", default=unset,
                       help="the database as it stood at basis t or at an ISO 8601 instant")
    group.add_argument("--since", type=_point, metavar="T|INSTANT", default=unset,
                       help="only what happened after basis t or an instant")
    group.add_argument("--history", action="store_true", default=unset,
                       help="every assertion and retraction")


def _build_parser() -> _Parser:
    parser = _Parser(
        prog=PROG,
        allow_abbrev=False,
        description="Query, pull, scan and transact against a Zetrel transactor or peer server, "
        "or serve a local transactor.",
        epilog="Errors go to stderr as one line; exit status 1 when an operation fails, 2 for bad usage.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    _add_connection_options(parser, suppress=False)
    _add_view_options(parser, suppress=False)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    def command(name: str, help: str, views: bool = True) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help, description=help, allow_abbrev=False)
        _add_connection_options(sub, suppress=True)
        if views:
            _add_view_options(sub, suppress=True)
        return sub

    query = command("query", "run a Datalog query")
    query.add_argument("query", metavar="QUERY", help="the query as EDN text (-: read it from stdin)")
    query.add_argument("inputs", metavar="INPUT", nargs="*", default=[], help="the :in inputs after the database, as EDN")
    query.add_argument("--fuel", type=_positive_int, metavar="N", help="give up after examining N datoms")
    insight = query.add_mutually_exclusive_group()
    insight.add_argument("--explain", action="store_true",
                         help="print the plan instead: clause order, scans and rule calls (runs nothing)")
    insight.add_argument("--profile", action="store_true",
                         help="run the query and print, per clause, rows, datoms, fuel and time instead of the result")

    pull = command("pull", "pull entities' attributes")
    pull.add_argument("pattern", metavar="PATTERN", help="the pull pattern as EDN, e.g. '[*]'")
    pull.add_argument("eids", metavar="EID", nargs="+",
                      help="an entity id, lookup ref [:attr value] or ident; several give a vector of results")

    datoms = command("datoms", "list datoms of an index")
    datoms.add_argument("index", metavar="INDEX", type=str.lower, choices=INDEXES, help="eavt, aevt, avet or vaet")
    datoms.add_argument("components", metavar="COMPONENT", nargs="*", default=[],
                        help="leading components as EDN, e.g. :person/name")
    datoms.add_argument("--limit", type=_positive_int, metavar="N", help="at most N datoms")

    command("stats", "show datom, entity and attribute counts")

    transact = command("transact", "commit transactions", views=False)
    transact.add_argument("tx", metavar="TX", nargs="?",
                          help="a vector of forms as EDN; - reads transactions from stdin")
    transact.add_argument("--file", metavar="FILE",
                          help="read transactions from FILE: one vector of forms, or several vectors in a row")

    serve = commands.add_parser(
        "serve",
        help="run a transactor on an SQLite store in a directory",
        description="Runs zetrel-server transactor on an SQLite store in DIR until Ctrl-C or SIGTERM.",
        allow_abbrev=False,
    )
    serve.add_argument("dir", metavar="DIR", nargs="?", help=f"the data directory (default ./{DEFAULT_DATA_DIR})")
    serve.add_argument("--listen", metavar="[HOST:]PORT", default=str(DEFAULT_PORT),
                       help=f"where to listen (default 127.0.0.1:{DEFAULT_PORT}; port 0: a free port)")
    serve.add_argument("--database", dest="serve_databases", action="append", metavar="NAME",
                       help=f"a database to serve, created when absent; repeatable (default {DEFAULT_DATABASE})")
    serve.add_argument("--token-file", dest="serve_token_file", metavar="FILE",
                       help="every client must send the token this file holds")
    return parser


def _version() -> str:
    try:
        from importlib.metadata import version

        return version("zetrel")
    except Exception:  # not installed as a distribution (running from a tree)
        return "(unknown version)"


@dataclass(frozen=True)
class _Target:
    """Where and how to connect."""

    endpoints: list[str]
    peer_server: str | None
    database: str
    token: str | None
    tls: bool
    tls_ca: bytes | None
    tls_domain: str | None
    direct_storage: bool
    cache_dir: str | None
    cache_bytes: int | None
    timeout: float | None


def _url(text: str) -> str:
    text = text.strip()
    return text if "://" in text else "http://" + text


def _read_token(path: str) -> str:
    try:
        with open(path, encoding="utf-8") as file:
            token = file.read()
    except OSError as error:
        raise Failure(f"cannot read the token file {path}: {error.strerror or error}") from None
    except UnicodeDecodeError:
        raise Failure(f"the token file {path} is not text") from None
    if token.endswith("\n"):
        token = token[:-1]
    if not token:
        raise Failure(f"the token file {path} is empty")
    return token


def _resolve_target(args: argparse.Namespace) -> _Target:
    environ = os.environ
    if args.peer_server and args.transactor:
        raise Failure("give --transactor or --peer-server, not both", EXIT_USAGE)
    if args.peer_server and (args.direct_storage or args.cache_dir):
        raise Failure("--direct-storage and --cache-dir are for a local peer, not with --peer-server", EXIT_USAGE)
    if (args.cache_dir or args.cache_bytes) and not args.direct_storage:
        raise Failure("--cache-dir and --cache-bytes need --direct-storage", EXIT_USAGE)
    if args.cache_bytes and not args.cache_dir:
        raise Failure("--cache-bytes needs --cache-dir", EXIT_USAGE)
    if args.transactor:
        endpoints = [_url(url) for url in args.transactor]
    elif environ.get("ZETREL_TRANSACTOR", "").strip():
        endpoints = [_url(url) for url in environ["ZETREL_TRANSACTOR"].split(",") if url.strip()]
    else:
        endpoints = [DEFAULT_TRANSACTOR]
    peer_server = _url(args.peer_server) if args.peer_server else None
    token = _read_token(args.token_file) if args.token_file else environ.get("ZETREL_TOKEN") or None
    tls_ca = None
    if args.tls_ca:
        try:
            with open(args.tls_ca, "rb") as file:
                tls_ca = file.read()
        except OSError as error:
            raise Failure(f"cannot read the CA certificate {args.tls_ca}: {error.strerror or error}") from None
    urls = [peer_server] if peer_server else endpoints
    tls = bool(args.tls) or any(url.startswith("https://") for url in urls)
    timeout = 60.0 if args.timeout is None else (args.timeout or None)
    return _Target(
        endpoints=endpoints,
        peer_server=peer_server,
        database=args.database or environ.get("ZETREL_DATABASE") or DEFAULT_DATABASE,
        token=token,
        tls=tls,
        tls_ca=tls_ca,
        tls_domain=args.tls_domain,
        direct_storage=bool(args.direct_storage),
        cache_dir=args.cache_dir,
        cache_bytes=args.cache_bytes,
        timeout=timeout,
    )


def _view_of(args: argparse.Namespace) -> tuple[str, Any] | None:
    chosen = [(name, getattr(args, name)) for name in ("as_of", "since", "history") if getattr(args, name, None)]
    if len(chosen) > 1:
        raise Failure("give one of --as-of, --since and --history", EXIT_USAGE)
    return chosen[0] if chosen else None


# ---- the data commands ----------------------------------------------------------------


@dataclass
class _Run:
    """What a data command needs, and what it leaves for an interruption to report."""

    args: argparse.Namespace
    target: _Target
    out: _Output
    progress: _Progress
    committed: int = 0
    total: int = 0
    transacting: bool = False
    interrupted: bool = False
    task: asyncio.Task[None] | None = None

    def interruption_note(self) -> str | None:
        """What an interrupted load leaves behind, for the user to know."""
        if not self.total:
            return None
        note = f"interrupted: {self.committed:,} of {self.total:,} transactions committed"
        if self.transacting:
            note += f"; transaction {self.committed + 1:,} may or may not have been committed"
        return note


async def _connect(run: _Run) -> zetrel.Connection:
    target = run.target
    if target.peer_server:
        connecting = zetrel.connect_remote(
            target.peer_server, target.database, token=target.token, tls=target.tls,
            tls_ca=target.tls_ca, tls_domain=target.tls_domain, timeout=target.timeout,
        )
        label, delay = f"connecting to {target.peer_server}", 1.0
    else:
        connecting = zetrel.connect(
            target.endpoints, target.database, token=target.token, tls=target.tls,
            tls_ca=target.tls_ca, tls_domain=target.tls_domain, direct_storage=target.direct_storage,
            cache_dir=target.cache_dir, cache_bytes=target.cache_bytes, timeout=target.timeout,
        )
        if target.direct_storage:
            label, delay = f"loading {target.database!r} from its snapshot in storage", 0.0
        else:
            label, delay = f"connecting to {target.endpoints[0]}", 1.0
    async with _Spinner(run.progress, label, delay):
        with _arguments_checked("connect"):
            return await connecting


@contextlib.contextmanager
def _arguments_checked(what: str) -> Iterator[None]:
    """Turns the argument errors the native conversions raise (a value Zetrel
    cannot carry, a reserved tag, ...) into a one-line failure."""
    try:
        yield
    except edn.EdnError:
        raise
    except (ValueError, TypeError, OverflowError) as error:
        raise Failure(f"{what}: {error}") from None


async def _database(run: _Run, conn: zetrel.Connection) -> zetrel.Database:
    db = await conn.sync()
    view = _view_of(run.args)
    if view is None:
        return db
    name, point = view
    if name == "history":
        return db.history()
    return db.as_of(point) if name == "as_of" else db.since(point)


async def _query(run: _Run) -> None:
    args = run.args
    text = _read_text("-", "stdin") if args.query == "-" else args.query
    query = _read_edn(text, "query")
    inputs = [_read_edn(item, f"input {number}") for number, item in enumerate(args.inputs, 1)]
    async with await _connect(run) as conn:
        db = await _database(run, conn)
        report: Explain | Profile | None = None
        with _arguments_checked("query"):
            if args.explain:
                report = await db.explain(query, *inputs)
            elif args.profile:
                report = await db.profile(query, *inputs, fuel=args.fuel)
            else:
                result = await db.q(query, *inputs, fuel=args.fuel)
    if report is None:
        run.out.write_unless(run.interrupted, result)
    elif run.out.json:
        # The plain data; a profile's result is in it as "result".
        run.out.write_unless(run.interrupted, dict(report))
    else:
        if run.interrupted:
            raise _Interrupted
        run.out.progress.around(run.out.stream, str(report) + "\n")


async def _pull(run: _Run) -> None:
    args = run.args
    pattern = _read_edn(args.pattern, "pattern")
    eids = [_read_edn(item, "entity" if len(args.eids) == 1 else f"entity {n}") for n, item in enumerate(args.eids, 1)]
    async with await _connect(run) as conn:
        db = await _database(run, conn)
        with _arguments_checked("pull"):
            if len(eids) == 1:
                result = await db.pull(pattern, eids[0])
            else:
                result = await db.pull_many(pattern, eids)
    run.out.write_unless(run.interrupted, result)


async def _datoms(run: _Run) -> None:
    args = run.args
    components = [_read_edn(item, f"component {n}") for n, item in enumerate(args.components, 1)]
    async with await _connect(run) as conn:
        db = await _database(run, conn)
        with _arguments_checked("datoms"):
            rows = await db.datoms(args.index, *components, limit=args.limit)
    if run.out.json:
        run.out.write_unless(run.interrupted, [run.out.record(row._asdict()) for row in rows])
    else:
        run.out.write_unless(run.interrupted, [list(row) for row in rows])


async def _stats(run: _Run) -> None:
    async with await _connect(run) as conn:
        db = await _database(run, conn)
        stats = await db.stats()
    run.out.write_unless(run.interrupted, run.out.record(stats._asdict()))


def _transaction_source(args: argparse.Namespace) -> tuple[str, str]:
    """The text to transact and the name messages give it."""
    given = [name for name, value in (("TX", args.tx), ("--file", args.file)) if value is not None]
    if len(given) > 1:
        raise Failure("give TX or --file, not both", EXIT_USAGE)
    if args.file is not None:
        return _read_text(args.file, args.file), args.file
    if args.tx is None and sys.stdin.isatty():
        raise Failure("nothing to transact: give TX, --file FILE, or - to read stdin", EXIT_USAGE)
    if args.tx is None or args.tx == "-":
        return _read_text("-", "stdin"), "stdin"
    return args.tx, "transaction"


async def _transact(run: _Run) -> None:
    text, source = _transaction_source(run.args)
    reading = _TransactionText(text, source)
    async with _Spinner(run.progress, f"reading {source}", 0.5):
        transactions = await asyncio.to_thread(reading.read)
    if not transactions:
        raise Failure(f"{source}: no transaction in it", EXIT_USAGE)
    total = run.total = len(transactions)
    async with await _connect(run) as conn:
        started = time.monotonic()
        first_t = last_t = None
        for number, forms in enumerate(transactions, 1):
            if run.interrupted:
                raise _Interrupted
            run.transacting = True
            try:
                with _arguments_checked("transaction" if total == 1 else f"transaction {number:,}"):
                    report = await conn.transact(forms)
            except ZetrelError as error:
                if total == 1:
                    raise
                raise Failure(
                    f"{reading.where(number - 1)}: transaction {number:,} of {total:,} failed: {error} "
                    f"({number - 1:,} committed before it)"
                ) from None
            run.transacting = False
            run.committed = number
            first_t = report.basis_t if first_t is None else first_t
            last_t = report.basis_t
            run.out.write(
                run.out.record({
                    "basis_before": report.basis_before,
                    "basis_t": report.basis_t,
                    "tx_instant": report.tx_instant,
                    "tempids": report.tempids,
                }),
                top=False,
            )
            if total > 1:
                elapsed = time.monotonic() - started
                rate = number / elapsed if elapsed > 0 else 0.0
                remaining = (total - number) / rate if rate > 0 else 0.0
                run.progress.show(
                    f"transact {_bar(number, total)} {number:,}/{total:,} tx {number / total:4.0%}  "
                    f"{rate:,.0f} tx/s  {_duration(remaining)} left",
                    force=number == total,
                )
        if total > 1:
            elapsed = time.monotonic() - started
            run.progress.finish(
                f"committed {total:,} transactions (basis t {first_t} to {last_t}) in {elapsed:.1f} s, "
                f"{total / max(elapsed, 1e-9):,.1f} tx/s"
            )


_COMMANDS = {"query": _query, "pull": _pull, "datoms": _datoms, "stats": _stats, "transact": _transact}


def _run_command(run: _Run) -> None:
    """Runs the command on an event loop of its own, with Ctrl-C handled here.

    The first Ctrl-C cancels the command and also marks the run, which the
    command checks between its steps: a cancellation can be lost when it
    meets an operation finishing at that very moment, and the user's Ctrl-C
    must not be. A second Ctrl-C ends the process at once.
    """

    def on_interrupt(number: int, frame: object) -> None:
        if run.interrupted:
            run.progress.clear()
            note = run.interruption_note()
            if note:
                _complain(note)
            sys.stdout.flush()
            os._exit(EXIT_INTERRUPTED)
        run.interrupted = True
        if run.task is not None and not run.task.done():
            run.task.cancel()
            run.task.get_loop().call_soon_threadsafe(lambda: None)  # wakes the loop

    async def command() -> None:
        run.task = asyncio.current_task()
        if run.interrupted:
            raise _Interrupted
        await _COMMANDS[run.args.command](run)

    previous = signal.signal(signal.SIGINT, on_interrupt)
    try:
        asyncio.run(command())
    except asyncio.CancelledError:
        if not run.interrupted:
            raise
        raise _Interrupted from None
    finally:
        signal.signal(signal.SIGINT, previous)
    if run.interrupted:
        raise _Interrupted


# ---- serve --------------------------------------------------------------------------------


def _listen_address(text: str) -> tuple[str, int]:
    host, _, port = text.rpartition(":")
    host = host.strip("[]") or "127.0.0.1"
    if not port.isdigit() or int(port) > 65535:
        raise Failure(f"--listen {text}: expected PORT or HOST:PORT", EXIT_USAGE)
    return host, int(port)


def _die_with_parent(parent: int) -> None:
    """In the server's process, before it runs: end with SIGTERM if this
    process dies without stopping it, so a killed ``zetrel serve`` never leaves
    a server holding the data directory's lock."""
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:
        os._exit(1)


def _serve_banner(ready_line: str, data_dir: str, databases: list[str], token_file: str | None) -> str:
    match = _READY_LINE.fullmatch(ready_line)
    assert match is not None
    host = match["host"]
    if host in ("0.0.0.0", "::", "[::]"):
        host = "127.0.0.1"
    url = f"http://{host}:{match['port']}"
    database = databases[0]
    flags = []
    if url != DEFAULT_TRANSACTOR:
        flags.append(f"--transactor {url}")
    if database != DEFAULT_DATABASE:
        flags.append(f"--database {shlex.quote(database)}")
    if token_file:
        flags.append(f"--token-file {shlex.quote(token_file)}")
    command = " ".join([PROG, *flags, "query", "'[:find ?a :where [?e :db/ident ?a]]'"])
    names = ", ".join(f'"{name}"' for name in databases)
    return "\n".join([
        ready_line,
        f"Serving {'database' if len(databases) == 1 else 'databases'} {names} from {data_dir} (SQLite storage).",
        f"Connect with:  {command}",
        f"  or Python:   zetrel.connect({json.dumps(url)}, {json.dumps(database)})",
        "Stop with Ctrl-C.",
    ])


def _serve(args: argparse.Namespace) -> int:
    for name in ("peer_server", "transactor", "direct_storage", "cache_dir", "cache_bytes", "tls", "tls_ca",
                 "tls_domain", "timeout", "format", "as_of", "since", "history", "verbose"):
        if getattr(args, name, None):
            raise Failure(f"--{name.replace('_', '-')} does not apply to serve", EXIT_USAGE)
    from zetrel.server import find_program

    program = find_program()
    if program is None:
        raise Failure("cannot find the zetrel-server program; install the zetrel package with pip")
    data_dir = os.path.abspath(args.dir or DEFAULT_DATA_DIR)
    host, port = _listen_address(args.listen)
    listen = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    databases = args.serve_databases or [args.database or os.environ.get("ZETREL_DATABASE") or DEFAULT_DATABASE]
    token_file = args.serve_token_file or args.token_file
    command = [program, "transactor", "--listen", listen, "--data", data_dir, "--storage", "sqlite"]
    for database in databases:
        command += ["--database", database]
    if token_file:
        command += ["--token-file", token_file]
    if host not in ("127.0.0.1", "localhost", "::1") and not token_file:
        print(f"{PROG}: warning: listening on {host} without --token-file: anyone who reaches port {port} "
              "can read and change the databases", file=sys.stderr)

    child: subprocess.Popen[str] | None = None
    early: list[int] = []

    def forward(number: int, frame: object) -> None:
        # The server runs in a process group of its own, so Ctrl-C at the
        # terminal reaches it only through here: once, as SIGINT.
        number = signal.SIGTERM if number == signal.SIGHUP else number
        if child is None:
            early.append(number)
        else:
            child.send_signal(number)

    handled = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    previous = {number: signal.signal(number, forward) for number in handled}
    try:
        parent = os.getpid()
        try:
            child = subprocess.Popen(
                command,
                stdin=subprocess.DEVNULL,  # its control channel: nothing to say
                stdout=subprocess.PIPE,
                text=True,
                encoding="utf-8",
                errors="replace",
                process_group=0,
                preexec_fn=(lambda: _die_with_parent(parent)) if sys.platform.startswith("linux") else None,
            )
        except OSError as error:
            raise Failure(f"cannot run {program}: {error.strerror or error}") from None
        for number in early:
            child.send_signal(number)
        ready = False
        assert child.stdout is not None
        for line in child.stdout:
            line = line.rstrip("\n")
            if not ready and _READY_LINE.fullmatch(line):
                ready = True
                line = _serve_banner(line, data_dir, databases, token_file)
            print(line, flush=True)
        status = child.wait()
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        if child is not None and child.poll() is None:  # this process failed, not the server
            child.terminate()
            try:
                child.wait(timeout=60)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
    if status < 0:
        status = 128 - status
    if not ready:
        raise Failure(f"zetrel-server stopped with status {status} before it was listening", status or EXIT_FAILED)
    return status


# ---- main -------------------------------------------------------------------------------


def _complain(message: str) -> None:
    try:
        sys.stderr.write(f"{PROG}: {message}\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    progress = _Progress(sys.stderr)
    logger = logging.getLogger("zetrel")
    handler = _LogLines(progress)
    logger.addHandler(handler)
    logger.propagate = False
    logger.setLevel(logging.WARNING)
    try:
        return _main(argv, progress, logger)
    finally:
        logger.removeHandler(handler)


def _main(argv: Sequence[str] | None, progress: _Progress, logger: logging.Logger) -> int:
    run: _Run | None = None
    try:
        parser = _build_parser()
        args = parser.parse_args(None if argv is None else list(argv))
        verbosity = getattr(args, "verbose", None) or 0
        logger.setLevel(logging.DEBUG if verbosity >= 2 else logging.INFO if verbosity == 1 else logging.WARNING)
        if args.command is None:
            raise Failure("choose a command: query, pull, datoms, stats, transact or serve (see 'zetrel --help')", EXIT_USAGE)
        if args.command == "serve":
            return _serve(args)
        if args.command == "transact" and _view_of(args):
            raise Failure("--as-of, --since and --history do not apply to transact", EXIT_USAGE)
        target = _resolve_target(args)
        _view_of(args)  # refuses two views before connecting
        out = _Output(args.format or "edn", sys.stdout, progress)
        run = _Run(args, target, out, progress)
        _run_command(run)
        return 0
    except Failure as failure:
        progress.clear()
        _complain(failure.message)
        return failure.status
    except ZetrelError as error:
        progress.clear()
        _complain(str(error))
        return EXIT_FAILED
    except edn.EdnError as error:
        progress.clear()
        _complain(_edn_failure(error, "EDN").message)
        return EXIT_USAGE
    except (KeyboardInterrupt, _Interrupted):
        progress.clear()
        note = run.interruption_note() if run is not None else None
        if note:
            _complain(note)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (| head): stop quietly, and keep the interpreter
        # from complaining when it flushes stdout at exit.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        return EXIT_BROKEN_PIPE
    except SystemExit as exit:  # --help and --version
        return exit.code if isinstance(exit.code, int) else 0


if __name__ == "__main__":
    sys.exit(main())
