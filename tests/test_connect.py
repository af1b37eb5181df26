"""ZelClient.connect and disconnect: address parsing, the 5 s connect limit,
the set-up exchange, and which connection a client holds afterwards."""

from __future__ import annotations

import gc
import time

import pytest

from pelqo import ZelClient
from pelqo.testing import QuoteSimulator, Reply, Silent, StalledListener
from pelqo.testing.wire import u32

SETUP_PACKETS = [
    bytes.fromhex("0C 02 18 93 00 01 03 00 03 00 0D 00 01"),
    bytes.fromhex("0C 02 18 94 00 01 03 00 03 00 0D 00 02"),
    bytes.fromhex(
        "0C 03 18 99 00 01 20 00 20 00 DB 0F"
        "D5 D0 C9 CC D6 A4 A8 AF 00 00 00 8F C2 25 40 13 00 00 D5 00 C9 CC BD F0 D7 EA 00 00 00 02"
    ),
]


def exchange_works(client: ZelClient, sim: QuoteSimulator, marker: int) -> bool:
    """One request over the client's connection, answered by `sim`."""
    sim.script(Reply(u32(marker) + b"ok"))
    return client.get_report_file("check", 0) == (marker, b"ok")


def raises_exactly(cls, message, call, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        call(*args, **kwargs)
    assert type(info.value) is cls, repr(info.value)
    assert str(info.value) == message
    return info.value


# --- addresses ---------------------------------------------------------------


@pytest.mark.parametrize(
    "ip",
    [
        "localhost",
        "quotes.example",
        "::1",  # IPv6 needs brackets
        "[127.0.0.1]",
        "[::1",
        "127.0.1",
        "127.0.0.1.5",
        "127.0.0.256",
        "127.0.0.1:80",
        " 127.0.0.1",
        "",
    ],
)
def test_address_that_does_not_parse(ip):
    client = ZelClient()
    raises_exactly(
        ValueError, f"Invalid address '{ip}:7709': invalid socket address syntax", client.connect, ip, 7709
    )


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_refused(host, closed_port):
    client = ZelClient()
    address = f"[{host}]" if ":" in host else host
    with pytest.raises(BaseException) as info:
        client.connect(address, closed_port(host))
    error = info.value
    assert type(error) is ConnectionError
    assert str(error).startswith("Connect failed: ")
    assert str(error).endswith(" (os error 111)")
    assert error.errno is None


@pytest.mark.slow
def test_connect_limit_is_five_seconds(client, sim, stalled):
    start = time.monotonic()
    raises_exactly(ConnectionError, "Connect failed: connection timed out", client.connect, stalled.address, stalled.port)
    assert 4.8 <= time.monotonic() - start < 8
    assert exchange_works(client, sim, 5)


# --- the set-up exchange -----------------------------------------------------


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_setup_packets_byte_for_byte(host):
    with QuoteSimulator(host=host) as sim:
        client = ZelClient()
        assert client.connect(sim.address, sim.port) is True
        assert sim.requests() == SETUP_PACKETS
        assert exchange_works(client, sim, 6)
        assert sim.request_packets()[0][10:12] == b"\xb9\x06"
        client.disconnect()


def test_setup_answers_are_discarded_unread():
    # Answers the client must skip without looking inside: a body that is not
    # zlib although the lengths differ, a late one, and a long raw one that
    # must be drained entirely or the next response would be misread.
    setup = [
        Reply(b"not zlib at all", ulen=999),
        Reply(b"\x01" * 40, compress=True, ulen=0, delay=0.3),
        Reply(bytes(range(256)) * 12),
    ]
    with QuoteSimulator(setup=setup) as sim:
        client = ZelClient()
        assert client.connect(sim.address, sim.port) is True
        assert sim.requests() == SETUP_PACKETS
        assert exchange_works(client, sim, 7)
        client.disconnect()


@pytest.mark.slow
def test_setup_never_answered():
    # Each of the three answers waits out its 10 s receive time-out; connect
    # still succeeds and the connection is usable.
    with QuoteSimulator(setup="silent", life=60) as sim:
        client = ZelClient()
        start = time.monotonic()
        assert client.connect(sim.address, sim.port) is True
        assert time.monotonic() - start >= 29.5
        assert sim.requests() == SETUP_PACKETS
        assert exchange_works(client, sim, 8)
        client.disconnect()


@pytest.mark.slow
def test_setup_answers_that_drip_have_one_deadline_each():
    # 216 bytes a second apart: each answer is dropped at its 10 s deadline
    # (and the next reads what is left of it), where a fresh 10 s for every
    # byte would keep connect waiting for minutes.
    drip = Reply(bytes(200), pieces=1, pause=1.0)
    with QuoteSimulator(setup=[drip] * 3, life=50) as sim:
        client = ZelClient()
        start = time.monotonic()
        try:
            client.connect(sim.address, sim.port)
        except OSError:
            pass
        assert time.monotonic() - start < 5 + 3 * 10 + 1
        client.disconnect()


def test_setup_closed_by_server(client, sim):
    with QuoteSimulator(setup="close") as closing:
        # The first packet is answered by a reset: the discarded answer
        # ends at once, and the client's next send is refused.
        raises_exactly(BrokenPipeError, "Broken pipe (os error 32)", client.connect, closing.address, closing.port)
        assert closing.requests() == SETUP_PACKETS[:1]
    assert exchange_works(client, sim, 9)


# --- which connection the client holds ----------------------------------------


def test_failed_connects_keep_the_old_connection(client, sim, closed_port):
    with pytest.raises(ValueError):
        client.connect("localhost", sim.port)
    assert exchange_works(client, sim, 10)
    with pytest.raises(ConnectionError):
        client.connect("127.0.0.1", closed_port())
    assert exchange_works(client, sim, 11)
    assert sim.wait_connections(1) == 1
    assert len(sim.requests()) == 3 + 2


def test_successful_connect_replaces_the_connection(client, sim):
    with QuoteSimulator(host="::1") as other:
        assert client.connect(other.address, other.port) is True
        # The old socket is closed without a word.
        assert sim.wait_connections(0) == 0
        assert sim.requests() == SETUP_PACKETS
        assert exchange_works(client, other, 12)
        assert sim.request_packets() == []
        assert client.connect(sim.address, sim.port) is True
        assert other.wait_connections(0) == 0
    assert exchange_works(client, sim, 13)


def test_disconnect_twice(client, sim):
    assert client.disconnect() is None
    assert sim.wait_connections(0) == 0
    assert client.disconnect() is None
    raises_exactly(ConnectionError, "Not connected", client.get_report_file, "a", 0)
    assert sim.requests() == SETUP_PACKETS
    assert ZelClient().disconnect() is None


def test_freeing_the_client_closes_its_socket(sim):
    client = ZelClient()
    client.connect(sim.address, sim.port)
    assert sim.wait_connections(1) == 1
    del client
    gc.collect()
    assert sim.wait_connections(0) == 0
    assert sim.requests() == SETUP_PACKETS


def test_connect_again_after_disconnect(client, sim):
    client.disconnect()
    assert client.connect(ip=sim.address, port=sim.port) is True
    assert client.connect(port=sim.port, ip=sim.address) is True
    assert exchange_works(client, sim, 14)
    assert sim.wait_connections(1) == 1


# --- arguments (binding and conversion messages are tested with the binder) --


@pytest.mark.parametrize("port", [True, 0, 65535])
def test_port_is_converted_before_the_address_is_parsed(port):
    raises_exactly(
        ValueError, f"Invalid address 'localhost:{int(port)}': invalid socket address syntax",
        ZelClient().connect, "localhost", port,
    )
    raises_exactly(
        OverflowError, "out of range integral type conversion attempted", ZelClient().connect, "localhost", -1
    )


def test_connect_keeps_the_connection_of_another_client(sim):
    first, second = ZelClient(), ZelClient()
    first.connect(sim.address, sim.port)
    second.connect(sim.address, sim.port)
    assert sim.wait_connections(2) == 2
    second.disconnect()
    assert sim.wait_connections(1) == 1
    assert exchange_works(first, sim, 15)
    first.disconnect()
