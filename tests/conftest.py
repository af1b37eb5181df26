"""Shared fixtures: a fake quote server, a client connected to it, a loopback
address that never answers a connect, the helper extensions, and a watchdog
against hangs."""

from __future__ import annotations

import faulthandler
import os
import signal
import socket
import sys

import pytest

import pelqo
from pelqo.testing import QuoteSimulator, StalledListener

# Child interpreters started by the tests import the pelqo under test, not a
# `pelqo` source folder that happens to be the working directory.
_package_root = os.path.dirname(os.path.dirname(os.path.abspath(pelqo.__file__)))
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in (_package_root, os.environ.get("PYTHONPATH")) if p
)
os.environ["PYTHONSAFEPATH"] = "1"

# The longest legitimate wait is three 10 s receive time-outs in a row; a
# test still running well past that hangs, and the whole run is stopped
# with every thread's traceback rather than waiting forever.
WATCHDOG_SECONDS = 120
_watchdog_fd = -1


def pytest_configure(config):
    # Output capture is paused here, so this is the real stderr; during a
    # test fd 2 goes to a capture file that an exiting watchdog would lose.
    global _watchdog_fd
    _watchdog_fd = os.dup(sys.stderr.fileno())
    # A suite started in the background of a script (`cmd &` without job
    # control, nohup) inherits SIGINT ignored, and Python then never turns
    # it into KeyboardInterrupt. The Ctrl-C tests, and the children they
    # start (which inherit an ignored signal), need it as from a terminal.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_xdist_auto_num_workers(config):
    # "-n auto": one worker per core this process may run on (taskset and
    # CPU sets included), not per core of the machine.
    return max(1, len(os.sched_getaffinity(0)))


def pytest_unconfigure(config):
    if _watchdog_fd >= 0:
        os.close(_watchdog_fd)


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True, file=_watchdog_fd)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def ctrl_c():
    """For a test that sends its own process a SIGINT: Python's handler
    turns it into KeyboardInterrupt for the test's length, and the main
    thread, where that handler runs, must not block it (a test or library
    that left it blocked fails here, by name, rather than as a call that
    was never interrupted)."""
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    assert signal.SIGINT not in blocked, "SIGINT is blocked in the main thread"
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    if previous is not None:
        signal.signal(signal.SIGINT, previous)


@pytest.fixture(scope="session")
def load_helper():
    """Builds (if stale) and imports a test helper extension,
    tests/helpers/<name>.cpp, the way every helper extension is built."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                    "bench"))
    try:
        from helpers import load
    finally:
        sys.path.pop(0)
    return load


@pytest.fixture
def closed_port():
    """closed_port(host="127.0.0.1") -> a loopback port where nothing
    listens. It stays bound (never listening) until the test ends: connects
    are refused, and no other process of a parallel run can take the port
    meanwhile."""
    held: list[socket.socket] = []

    def port(host: str = "127.0.0.1") -> int:
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        held.append(s)
        s.bind((host, 0))
        return s.getsockname()[1]

    yield port
    for s in held:
        s.close()


@pytest.fixture(scope="module")
def market(request):
    """A simulator of the synthetic market of the test module's SIZE
    securities, shared by the module's tests (each undoes what it sets)."""
    with QuoteSimulator(universe=request.module.SIZE, life=None) as sim:
        yield sim


@pytest.fixture
def sim():
    """A fake quote server on 127.0.0.1 that answers the set-up packets."""
    with QuoteSimulator() as server:
        yield server


@pytest.fixture
def client(sim):
    """A ZelClient connected to `sim`; disconnected afterwards."""
    from pelqo import ZelClient

    zel = ZelClient()
    assert zel.connect(sim.address, sim.port) is True
    yield zel
    zel.disconnect()


@pytest.fixture
def stalled():
    """A loopback listener whose full accept queue leaves connects hanging."""
    with StalledListener() as listener:
        yield listener
