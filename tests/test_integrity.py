"""A connection stays in step with its server or is dropped, every wait ends
by its deadline, signals are delivered while a call waits, and a client is
shared safely between threads and across fork."""

from __future__ import annotations

import collections.abc
import gc
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from pelqo import ZelClient
from pelqo._core import ping_servers
from pelqo.testing import Close, QuoteSimulator, Reply, Silent
from pelqo.testing.wire import u32

OUT_OF_STEP = "Connection out of step: the server sent data that no request asked for; connect again"


def fetch(client):
    return client.get_report_file("f", 0)


def answer(sim, value: int) -> None:
    sim.script(Reply(u32(value) + b"next"))


def not_connected(client) -> bool:
    try:
        fetch(client)
    except ConnectionError as e:
        return str(e) == "Not connected"
    return False


@pytest.mark.parametrize(
    "action",
    [Close(), Reply(u32(1) + bytes(40), close_after=8), Reply(u32(1) + bytes(40), close_after=30)],
    ids=["closed-before-answer", "closed-mid-header", "closed-mid-body"],
)
def test_failure_part_way_drops_the_connection(client, sim, action):
    sim.script(action)
    with pytest.raises(OSError, match="failed to fill whole buffer"):
        fetch(client)
    assert not_connected(client)
    assert len(sim.request_packets()) == 1  # the second call sent nothing
    assert sim.wait_connections(0) == 0
    client.connect(sim.address, sim.port)
    answer(sim, 2)
    assert fetch(client) == (2, b"next")


def test_bytes_after_a_frame_put_the_stream_out_of_step(client, sim):
    # The frame itself is whole and returned; the stray bytes behind it are
    # found before the next request is sent.
    sim.script(Reply(u32(1) + b"first", extra=b"stray bytes"))
    assert fetch(client) == (1, b"first")
    time.sleep(0.05)
    with pytest.raises(ConnectionError) as info:
        fetch(client)
    assert type(info.value) is ConnectionError and str(info.value) == OUT_OF_STEP
    assert not_connected(client)
    assert len(sim.request_packets()) == 1


@pytest.fixture
def ticking():
    """SIGALRM every 50 ms with a handler that counts, for the test's length."""
    ticks: list[int] = []
    old = signal.signal(signal.SIGALRM, lambda *_: ticks.append(1))
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    yield ticks
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


@pytest.mark.slow
def test_response_deadline_holds_against_a_drip_and_signals(client, sim, ticking):
    # One byte every 0.25 s: each byte comes well within a single receive's
    # limit, the 56-byte frame in about 14 s; a signal every 50 ms on top,
    # whose handler runs while the call waits.
    sim.script(Reply(u32(1) + bytes(36), pieces=1, pause=0.25))
    start = time.monotonic()
    with pytest.raises(BlockingIOError):
        fetch(client)
    elapsed = time.monotonic() - start
    assert 9.9 <= elapsed < 11, elapsed
    assert len(ticking) > 100
    assert not_connected(client)


def sigint_soon():
    """Another process sends this one a SIGINT in 0.3 s: this one holds the
    interpreter lock while it waits."""
    return subprocess.Popen(
        [sys.executable, "-c",
         f"import os, signal, time; time.sleep(0.3); os.kill({os.getpid()}, signal.SIGINT)"]
    )


def test_ctrl_c_ends_a_waiting_call(client, sim, ctrl_c):
    sim.script(Silent())
    killer = sigint_soon()
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            fetch(client)
    finally:
        killer.wait()
    assert time.monotonic() - start < 3
    assert not_connected(client)


def test_ctrl_c_ends_a_waiting_connect(client, sim, stalled, ctrl_c):
    killer = sigint_soon()
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            client.connect(stalled.host, stalled.port)
    finally:
        killer.wait()
    assert time.monotonic() - start < 3
    # A failed connect leaves the old connection in place.
    answer(sim, 3)
    assert fetch(client) == (3, b"next")


def test_signal_handler_exception_ends_the_call_at_once(client, sim):
    class Stop(Exception):
        pass

    def stop(*_):
        raise Stop

    old = signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    sim.script(Silent())
    try:
        start = time.monotonic()
        with pytest.raises(Stop):
            fetch(client)
        assert time.monotonic() - start < 2
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert not_connected(client)


class Releaser:
    """Garbage whose finalizer lets other threads run: a collection inside a
    call then hands the interpreter lock to a thread that uses the same
    client."""

    def __init__(self):
        self.cycle = self

    def __del__(self):
        time.sleep(0)


def test_threads_sharing_a_client_wait_for_each_other():
    # 100 bars make some hundred dicts per call, so that collections run (and
    # finalizers hand the lock over) while a call holds its client.
    with QuoteSimulator(dataset=True) as sim:
        client = ZelClient()
        client.connect(sim.address, sim.port)
        expected = client.get_security_bars(9, 1, "600036", 0, 100)
        errors: list[str] = []
        wrong = []

        def work():
            for _ in range(300):
                for _ in range(5):
                    Releaser()
                try:
                    if client.get_security_bars(9, 1, "600036", 0, 100) != expected:
                        wrong.append(1)
                except Exception as e:  # noqa: BLE001 - counted below
                    errors.append(str(e))

        old = gc.get_threshold()
        gc.set_threshold(50)
        try:
            threads = [threading.Thread(target=work) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            gc.set_threshold(*old)
        client.disconnect()
    assert (len(errors), set(errors), len(wrong)) == (0, set(), 0)


class Lying(collections.abc.Sequence):
    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        return self.items[i]


def test_a_lying_length_is_only_a_hint():
    with QuoteSimulator(dataset=True) as sim:
        client = ZelClient()
        client.connect(sim.address, sim.port)
        quotes = client.get_security_quotes(Lying((1, "600036"), (0, "000001")))
        assert [q["code"] for q in quotes] == ["600036", "000001"]
        client.disconnect()
    assert ping_servers(Lying(("localhost", 1))) == [("localhost", 1, 9999)]


def test_a_forked_child_leaves_the_parents_connection_alone(client, sim):
    pid = os.fork()
    if pid == 0:  # the child: its inherited client has no connection
        try:
            client.disconnect()
            code = 0 if not_connected(client) else 1
        except BaseException:
            code = 2
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    answer(sim, 5)
    assert fetch(client) == (5, b"next")
    assert len(sim.request_packets()) == 1
