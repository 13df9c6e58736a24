"""The awaitable bridge between the native runtime and asyncio: cancellation,
several loops in several threads, the interpreter lock during long work, and
the faults around it (a loop closed before its result arrived, an interpreter
exiting with operations in flight, fork)."""

from __future__ import annotations

import asyncio
import gc
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from zetrel import _zetrel_tabul as native

# Shared with the scripts that run in subprocesses below.
DEFINITIONS = """
from zetrel.values import EdnList, Keyword as K, Symbol as S

class View:
    def __init__(self, kind="current", value=None):
        self.kind = kind
        self.value = value

CURRENT = View()
SCHEMA = [
    {K("db/ident"): K("item/n"), K("db/valueType"): K("db.type/long"), K("db/cardinality"): K("db.cardinality/one")},
]
# Every item with a larger one: quadratic in the item count, so that it runs
# long enough to be cancelled or overlapped with other work.
PAIRS = [K("find"), EdnList([S("count"), S("?a")]), K("where"),
         [S("?a"), K("item/n"), S("?x")], [S("?b"), K("item/n"), S("?y")], [EdnList([S("<"), S("?x"), S("?y")])]]
BY_N = [K("find"), S("?e"), K("in"), S("$"), S("?n"), K("where"), [S("?e"), K("item/n"), S("?n")]]
COUNT = [K("find"), EdnList([S("count"), S("?e")]), K("where"), [S("?e"), K("item/n")]]

def items(count):
    return [{K("db/id"): f"i{n}", K("item/n"): n} for n in range(count)]
"""
exec(DEFINITIONS)


async def load_items(peer, count: int) -> None:
    await peer.transact(SCHEMA)
    await peer.transact(items(count))


async def ensure_seeded(url: str, count: int) -> None:
    peer = await native.connect_local([url], database="test")
    await load_items(peer, count)
    await peer.close()


def run_script(source: str, timeout: float = 120.0) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                          timeout=timeout)


async def wait_for_answer(server, command: str, expected: str, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    answer = server.control(command)
    while answer != expected and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
        answer = server.control(command)
    assert answer == expected


async def test_cancelling_the_future_cancels_the_call_on_the_server(transactor):
    # A silent transactor never answers the subscription, so connecting waits
    # on an open stream until the caller gives up.
    assert transactor.control("silent on") == "ok"
    pending = asyncio.ensure_future(native.connect_local([transactor.url], database="test"))
    await wait_for_answer(transactor, "streams test", "ok 1")
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    await wait_for_answer(transactor, "streams test", "ok 0")
    # ... and nothing comes back to open it again.
    await asyncio.sleep(0.5)
    assert transactor.control("streams test") == "ok 0"


def test_several_loops_in_several_threads_each_get_their_own_results(transactor):
    async def setup():
        peer = await native.connect_local([transactor.url], database="test")
        await load_items(peer, 40)
        return peer, await peer.db()

    peer, db = asyncio.run(setup())
    results: dict[int, list] = {}
    errors: list[BaseException] = []

    def worker(index: int) -> None:
        async def run():
            # Many calls in flight at once on this thread's loop.
            answers = await asyncio.gather(*(db.query(CURRENT, BY_N, (index * 4 + k,)) for k in range(4)))
            loop_thread = threading.get_ident()
            assert all(isinstance(a, list) for a in answers)
            return loop_thread, answers

        try:
            thread_id, answers = asyncio.run(run())
            assert thread_id == threading.get_ident()
            results[index] = answers
        except BaseException as error:  # reported to the main thread below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors, errors
    async def one(n):
        return await db.query(CURRENT, BY_N, (n,))

    expected = {index: [asyncio.run(one(index * 4 + k)) for k in range(4)] for index in range(8)}
    assert results == expected
    # Every thread asked for different items: no answer went to the wrong loop.
    flat = [row[0][0] for answers in results.values() for row in answers]
    assert len(set(flat)) == 32
    async def close():
        await peer.close()

    asyncio.run(close())


async def test_a_long_query_lets_other_python_threads_run(transactor):
    peer = await native.connect_local([transactor.url], database="test")
    await load_items(peer, 900)
    db = await peer.db()
    counter = 0
    stop = threading.Event()

    def spin() -> None:
        nonlocal counter
        while not stop.is_set():
            counter += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        before = counter
        started = time.monotonic()
        [[pairs]] = await db.query(CURRENT, PAIRS, ())
        elapsed = time.monotonic() - started
        during = counter - before
    finally:
        stop.set()
        spinner.join()
    assert pairs == 899  # every item but the largest
    # With the interpreter lock held for the whole query the spinner would
    # barely move; released, it runs all along.
    assert elapsed > 0.05
    assert during > 1000
    await peer.close()


def test_a_result_for_a_closed_loop_is_dropped_without_leaks(transactor):
    script = f"""
        import asyncio, gc, time, weakref
        from zetrel import _zetrel_tabul as native
        exec({DEFINITIONS!r})

        async def setup():
            peer = await native.connect_local([{transactor.url!r}], database="test")
            await peer.transact(SCHEMA)
            await peer.transact(items(700))
            return peer, await peer.db()

        peer, db = asyncio.run(setup())
        loops = []
        async def leave_a_query_behind():
            loops.append(weakref.ref(asyncio.get_running_loop()))
            # A bare future, not a task: asyncio.run closes the loop without
            # waiting for it.
            db.query(View(), PAIRS, ())
        asyncio.run(leave_a_query_behind())
        time.sleep(3)  # the query finishes on the closed loop meanwhile
        gc.collect()
        assert loops[0]() is None, "the closed loop is still referenced"
        # The runtime keeps serving other loops.
        async def count():
            return await db.query(CURRENT, COUNT, ())
        print(asyncio.run(count()))
        """
    done = run_script(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[[700]]"
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr, done.stderr


def test_the_interpreter_exits_cleanly_with_operations_in_flight(transactor):
    asyncio.run(ensure_seeded(transactor.url, 500))
    script = f"""
        import asyncio, sys
        from zetrel import _zetrel_tabul as native
        exec({DEFINITIONS!r})

        async def start():
            peer = await native.connect_local([{transactor.url!r}], database="test")
            db = await peer.db()
            # Long and short operations still running when the script ends:
            # their results arrive while (or after) the interpreter finalizes.
            return [db.query(CURRENT, PAIRS, ()) for _ in range(int(sys.argv[1]))] + [
                db.stats(CURRENT) for _ in range(50)]

        loop = asyncio.new_event_loop()
        pending = loop.run_until_complete(start())
        print("leaving", flush=True)
        """
    for in_flight in (1, 4, 16):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), str(in_flight)], capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, (in_flight, done.returncode, done.stderr)
        assert done.stdout.strip() == "leaving"
        assert "Fatal" not in done.stderr and "Traceback" not in done.stderr, done.stderr


def test_a_forked_child_gets_a_clear_error_instead_of_hanging(transactor):
    asyncio.run(ensure_seeded(transactor.url, 20))
    script = f"""
        import asyncio, os, sys
        from zetrel import _zetrel_tabul as native
        exec({DEFINITIONS!r})

        async def connect():
            peer = await native.connect_local([{transactor.url!r}], database="test")
            return peer, await peer.db()
        peer, db = asyncio.run(connect())

        pid = os.fork()
        if pid == 0:
            async def in_child():
                for call in (lambda: db.query(View(), COUNT, ()), peer.db, peer.close,
                             lambda: native.connect_local([{transactor.url!r}], database="test")):
                    try:
                        call()
                    except RuntimeError as error:
                        assert "forked" in str(error), error
                    else:
                        raise AssertionError("no error in the child")
            asyncio.run(in_child())
            sys.exit(0)  # a normal exit: the handles the child inherited are left alone
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        # The parent's runtime is untouched.
        async def count():
            return await db.query(CURRENT, COUNT, ())
        print(asyncio.run(count()))
        """
    done = run_script(script, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[[20]]"
