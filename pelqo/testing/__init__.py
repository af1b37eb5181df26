"""Offline test tools for code that uses pelqo.

``QuoteSimulator`` is a fake quote server that runs in a child process and
answers from a script of ``Reply``, ``Silent`` and ``Close`` actions;
``StalledListener`` is a loopback address whose connects never complete.
``pelqo.testing.wire`` encodes the protocol's field formats.

    from pelqo import ZelClient
    from pelqo.testing import QuoteSimulator, Reply

    with QuoteSimulator() as sim:
        client = ZelClient()
        client.connect(sim.address, sim.port)
        sim.script(Reply(b"\\x07\\x00\\x00\\x00chunk", compress=True))
        assert client.get_report_file("notes.txt", 0) == (7, b"chunk")
        assert len(sim.request_packets()) == 1
        client.disconnect()
"""

from pelqo.testing.actions import Close, Reply, Silent
from pelqo.testing.listener import StalledListener
from pelqo.testing.simulator import QuoteSimulator, SimulatorError

__all__ = ["QuoteSimulator", "Reply", "Silent", "Close", "StalledListener", "SimulatorError"]
