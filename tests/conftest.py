"""Shared fixtures: a fake quote server, a client connected to it, a loopback
address that never answers a connect, and a watchdog against hangs."""

from __future__ import annotations

import faulthandler
import sys

import pytest

from pelqo.testing import QuoteSimulator, StalledListener

# The longest legitimate wait is three 10 s receive time-outs in a row; a
# test still running well past that hangs, and the whole run is stopped
# with every thread's traceback rather than waiting forever.
WATCHDOG_SECONDS = 120


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()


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
