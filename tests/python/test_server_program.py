"""The zetrel-server program: start-up, refusals, stop, usage and the control channel."""

import os
import signal
import subprocess
import sys
import time

import pytest

USAGE_HINT = " (see zetrel-server transactor --help)\n"


def test_prints_one_exact_ready_line_per_listener(start_transactor):
    server = start_transactor(listen=("127.0.0.1:0", "127.0.0.1:0"))
    first, second = server.ports
    assert first > 0 and second > 0 and first != second
    assert server.ready_lines == [
        f"zetrel-server transactor listening on 127.0.0.1:{first}",
        f"zetrel-server transactor listening on 127.0.0.1:{second}",
    ]
    assert server.endpoint == f"127.0.0.1:{first}"
    assert server.control("basis test") == "ok 0"
    server.stop()


def test_second_program_on_the_same_directory_is_refused(transactor, run_zetrel_server):
    refused = run_zetrel_server(
        "transactor", "--listen", "127.0.0.1:0", "--data", transactor.data_dir, "--database", "test"
    )
    assert refused.returncode == 1
    assert refused.stdout == ""
    assert refused.stderr.startswith("zetrel-server: ")
    assert str(transactor.data_dir) in refused.stderr
    assert refused.stderr.count("\n") == 1
    # The first one is undisturbed.
    assert transactor.control("basis test") == "ok 0"
    transactor.stop()


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_cleanly_and_the_directory_can_be_reused(start_transactor, stop_signal):
    first = start_transactor()
    first.stop(stop_signal)
    again = start_transactor(data_dir=first.data_dir)
    assert again.control("basis test") == "ok 0"
    again.stop()


def test_end_of_stdin_leaves_the_server_running(transactor):
    transactor.close_stdin()
    time.sleep(0.5)
    assert transactor.running
    transactor.stop()


def test_control_commands_each_get_one_answer(start_transactor):
    server = start_transactor(listen=("127.0.0.1:0", "127.0.0.1:0"))
    exchanges = [
        ("basis test", "ok 0"),
        ("basis nope", 'error: no database "nope"'),
        ("basis", "error: usage: basis <db-name>"),
        ("streams test", "ok 0"),
        ("streams nope", 'error: no database "nope"'),
        ("frobnicate now", 'error: unknown command "frobnicate"'),
        ("", "error: empty command"),
        ("role 1 standby", "ok"),
        ("role 1 active", "ok"),
        ("role 0 deposed", "ok"),
        ("role 2 active", "error: no listener 2 (there are 2)"),
        ("role 0 leader", 'error: role "leader" is not active, standby or deposed'),
        ("fail-transacts 2 14 after-apply going   away", "ok"),
        ("fail-transacts 0 10", "ok"),
        ("fail-transacts 1 0", 'error: gRPC code "0" is not a number from 1 to 16'),
        ("fail-transacts 1 17 nope", 'error: gRPC code "17" is not a number from 1 to 16'),
        ("fail-transacts x 14", 'error: count "x" is not a whole number'),
        ("fail-transacts 1", "error: usage: fail-transacts <n> <grpc-code> [after-apply] [<message words...>]"),
        ("silent on", "ok"),
        ("silent off", "ok"),
        ("silent maybe", "error: usage: silent on|off"),
        ("end-streams", "ok"),
        ("end-streams 3", "ok"),
        ("end-streams 0 14 going away", "ok"),
        ("end-streams 0 0", "ok"),
        ("end-streams soon", 'error: item count "soon" is not a whole number'),
        ("stream-item-limit 5", "ok"),
        ("stream-item-limit off", "ok"),
        ("stream-item-limit", "error: usage: stream-item-limit <n>|off"),
        ("heartbeat-ms 50", "ok"),
        ("heartbeat-ms -1", 'error: interval "-1" is not a whole number'),
        ("publish", "ok"),
        ("publish now", "error: usage: publish"),
        ("reload-classes", "error: no --classes file was given"),
    ]
    # All at once: the answers come back in order, one line each.
    answers = server.control_all([command for command, _ in exchanges])
    assert answers == [answer for _, answer in exchanges]
    server.stop()


def test_protection_classes_load_and_reload(start_transactor, run_zetrel_server, tmp_path):
    classes = tmp_path / "classes"
    classes.write_text("100 :class/pii key=pii scope=entity\n")
    server = start_transactor("--classes", classes)
    classes.write_text("100 :class/pii key=pii\n101 :class/notes key=notes padding=16\n")
    assert server.control("reload-classes") == "ok"
    classes.write_text("100 :class/pii key=pii\n100 :class/notes key=notes\n")
    assert server.control("reload-classes") == f"error: {classes}: line 2: class id 100 is already used on line 1"
    assert server.control("basis test") == "ok 0"
    server.stop()

    refused = run_zetrel_server(
        "transactor", "--listen", "127.0.0.1:0", "--data", tmp_path / "other", "--classes", classes
    )
    assert refused.returncode == 1
    assert refused.stderr == f"zetrel-server: {classes}: line 2: class id 100 is already used on line 1\n"


def test_kek_file_must_be_private(start_transactor, run_zetrel_server, tmp_path):
    kek = tmp_path / "kek"
    kek.write_bytes(os.urandom(32))
    kek.chmod(0o644)
    data = tmp_path / "data"
    refused = run_zetrel_server("transactor", "--listen", "127.0.0.1:0", "--data", data, "--kek-file", kek)
    assert refused.returncode == 1
    assert refused.stdout == ""
    assert refused.stderr == (
        f"zetrel-server: KEK file {kek} has mode 0644, which lets group or others at it; "
        f"make it readable by its owner only (chmod 600 {kek})\n"
    )
    assert not data.exists(), "nothing starts before the files are read"

    kek.chmod(0o600)
    server = start_transactor("--kek-file", kek, data_dir=data)
    assert server.control("basis test") == "ok 0"
    server.stop()


def test_token_file_that_cannot_be_sent_is_refused_without_showing_it(start_transactor, run_zetrel_server, tmp_path):
    token = tmp_path / "token"
    token.write_text("top\nsecret\n")
    refused = run_zetrel_server(
        "transactor", "--listen", "127.0.0.1:0", "--data", tmp_path / "data", "--token-file", token
    )
    assert refused.returncode == 1
    assert "top" not in refused.stderr.replace(str(tmp_path), "") and "secret" not in refused.stderr
    assert f"token file {token}" in refused.stderr

    token.write_text("top-secret\n")
    server = start_transactor("--token-file", token)
    assert server.control("basis test") == "ok 0"
    server.stop()


@pytest.mark.parametrize(
    ("args", "problem"),
    [
        ([], None),
        (["transactor"], "--listen HOST:PORT is required"),
        (["transactor", "--listen", "127.0.0.1:0"], "--data DIR is required"),
        (["transactor", "--listen"], "--listen needs a value"),
        (["transactor", "--listen", "--data", "D"], "--listen needs a value"),
        (["transactor", "--listen", "localhost", "--data", "D"], '--listen wants HOST:PORT, got "localhost"'),
        (["transactor", "--listen", "h:70000", "--data", "D"], '--listen wants HOST:PORT, got "h:70000"'),
        (["transactor", "--listen", "h:0", "--data", "D", "--bogus", "1"], "unknown option --bogus"),
        (["transactor", "--listen", "h:0", "--data", "D", "stray"], 'unexpected argument "stray"'),
        (["transactor", "--listen", "h:0", "--data", "D", "--data", "E"], "--data is given twice"),
        (["transactor", "--listen", "h:0", "--data", "D", "--heartbeat-ms", "soon"],
         '--heartbeat-ms wants a whole number, got "soon"'),
        (["transactor", "--listen", "h:0", "--data", "D", "--publish-every=-1"],
         '--publish-every wants a whole number, got "-1"'),
        (["transactor", "--listen", "h:0", "--data", "D", "--storage", "memory"],
         '--storage wants sqlite, fs or postgres, got "memory"'),
        (["transactor", "--listen", "h:0", "--data", "D", "--storage", "postgres"],
         "--storage postgres and --pg-url URL go together"),
        (["transactor", "--listen", "h:0", "--data", "D", "--pg-url", "postgresql://zetrel@127.0.0.1:1/d"],
         "--storage postgres and --pg-url URL go together"),
        (["transactor", "--listen", "h:0", "--data", "D", "--role", "deposed"],
         '--role wants active or standby, got "deposed"'),
        (["transactor", "--listen", "h:0", "--data", "D", "--tls-cert", "c.pem"],
         "--tls-cert and --tls-key go together"),
    ],
)
def test_bad_usage_exits_2_naming_the_problem(run_zetrel_server, tmp_path, args, problem):
    args = [str(tmp_path / "D") if arg == "D" else arg for arg in args]
    result = run_zetrel_server(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    if problem is None:
        assert result.stderr == "zetrel-server: no role given (see zetrel-server --help)\n"
    else:
        assert result.stderr == "zetrel-server transactor: " + problem + USAGE_HINT
    assert not (tmp_path / "D").exists()


@pytest.mark.parametrize(
    ("role", "message"),
    [
        (
            "peer-server",
            "zetrel-server peer-server: --transactor URL is required (see zetrel-server peer-server --help)\n",
        ),
        ("frob", 'zetrel-server: unknown role "frob" (see zetrel-server --help)\n'),
    ],
)
def test_unknown_role_or_incomplete_peer_server_exits_2(run_zetrel_server, role, message):
    result = run_zetrel_server(role, "--listen", "127.0.0.1:0")
    assert (result.returncode, result.stdout, result.stderr) == (2, "", message)


def test_help_through_the_program_and_the_python_launcher(run_zetrel_server):
    top = run_zetrel_server("--help")
    assert (top.returncode, top.stderr) == (0, "")
    assert top.stdout.startswith("usage: zetrel-server ROLE") and "transactor" in top.stdout

    role = run_zetrel_server("transactor", "--listen", "h:0", "--help")
    assert (role.returncode, role.stderr) == (0, "")
    for text in ["--listen HOST:PORT", "--kek-file FILE", "reload-classes", "basis <db-name>"]:
        assert text in role.stdout

    launched = subprocess.run(
        [sys.executable, "-m", "zetrel.server", "transactor", "--help"],
        capture_output=True, text=True, timeout=60,
    )
    assert (launched.returncode, launched.stdout, launched.stderr) == (0, role.stdout, "")
    # The exit status and stderr of the program come through the launcher.
    bad = subprocess.run(
        [sys.executable, "-m", "zetrel.server", "transactor"], capture_output=True, text=True, timeout=60
    )
    assert (bad.returncode, bad.stderr) == (2, "zetrel-server transactor: --listen HOST:PORT is required" + USAGE_HINT)
