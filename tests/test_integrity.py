"""A connection stays in step with its server or is dropped, and every wait
ends by its deadline: slow servers, late answers, stray bytes and signals."""

from __future__ import annotations

import signal
import time

import pytest

from pelqo.testing import Reply
from pelqo.testing.wire import u32


def fetch(client):
    return client.get_report_file("f", 0)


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
    # limit, the 56-byte frame in about 14 s; a signal every 50 ms on top.
    sim.script(Reply(u32(1) + bytes(36), pieces=1, pause=0.25))
    start = time.monotonic()
    with pytest.raises(BlockingIOError):
        fetch(client)
    elapsed = time.monotonic() - start
    assert 9.9 <= elapsed < 11, elapsed
    assert ticking
