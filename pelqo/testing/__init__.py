"""Offline test tools for code that uses pelqo.

``QuoteSimulator`` is a fake quote server that runs in a child process and
answers from a script of ``Reply``, ``Silent`` and ``Close`` actions;
``StalledListener`` is a loopback address whose connects never complete.
``pelqo.testing.wire`` encodes the protocol's field formats.
"""

from pelqo.testing.actions import Close, Reply, Silent
from pelqo.testing.listener import StalledListener
from pelqo.testing.simulator import QuoteSimulator, SimulatorError

__all__ = ["QuoteSimulator", "Reply", "Silent", "Close", "StalledListener", "SimulatorError"]
