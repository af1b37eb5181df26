"""The server closing the connection after every possible number of bytes of
a response, for one representative response of each request kind, and a long
run of requests on one connection.

A response cut anywhere before its end fails with OSError "failed to fill
whole buffer" and drops the connection (a further request is "Not
connected"); the whole response gives the records served, and the request
after it finds the closed connection on the wire."""

import pytest

from pelqo import ZelClient
from pelqo.testing import QuoteSimulator, Reply
from pelqo.testing import dataset

SHORT = "failed to fill whole buffer"

REPORT_NAME = sorted(dataset.report_files())[0]
COMPANY_FILE = dataset.company_file(dataset.find(1, "600036"))[0]

# (id, request): each asks for a small answer from the built-in data set.
REQUESTS = [
    ("bars", lambda c: c.get_security_bars(9, 1, "600036", 0, 3)),
    ("minute-bars", lambda c: c.get_security_bars(8, 0, "000001", 0, 2)),
    ("quotes", lambda c: c.get_security_quotes([(1, "600036"), (0, "000001")])),
    ("transactions", lambda c: c.get_transaction_data(0, "000001", 0, 4)),
    ("xdxr", lambda c: c.get_xdxr_info(1, "600036")),
    ("finance", lambda c: c.get_finance_info(1, "600036")),
    ("company-category", lambda c: c.get_company_info_category(1, "600036")),
    ("company-content", lambda c: c.get_company_info_content(1, "600036", COMPANY_FILE, 0, 40)),
    ("report", lambda c: c.get_report_file(
        REPORT_NAME, len(dataset.report_files()[REPORT_NAME]) - 50)),
]


@pytest.fixture(scope="module")
def server():
    with QuoteSimulator(dataset=True, life=120) as sim:
        yield sim


def served(server, request):
    """The request's result from the data set, and the body that produced it."""
    client = ZelClient()
    client.connect(server.address, server.port)
    server.clear()
    result = request(client)
    (packet,) = server.request_packets()
    client.disconnect()
    return result, dataset.answer(packet)


def assert_still_connected(client, request):
    """The connection is installed but dead: the next request fails on the wire."""
    with pytest.raises(OSError) as failure:
        request(client)
    e = failure.value
    assert isinstance(e, (BrokenPipeError, ConnectionResetError)) or (
        type(e) is OSError and str(e) == SHORT), repr(e)


@pytest.mark.parametrize("compress", [False, True], ids=["raw", "zlib"])
@pytest.mark.parametrize("request_", [r for _, r in REQUESTS], ids=[n for n, _ in REQUESTS])
def test_close_after_every_byte(server, request_, compress):
    expected, body = served(server, request_)
    frame = Reply(body, compress=compress).frame()
    client = ZelClient()
    for k in range(len(frame) + 1):
        client.connect(server.address, server.port)  # replaces the dead one
        server.script(Reply(body, compress=compress, close_after=k))
        if k < len(frame):
            with pytest.raises(OSError) as failure:
                request_(client)
            assert type(failure.value) is OSError and str(failure.value) == SHORT, (k, failure)
            with pytest.raises(ConnectionError, match="^Not connected$"):
                request_(client)
        else:
            assert request_(client) == expected
            assert_still_connected(client, request_)
    client.disconnect()


def test_long_run_on_one_connection():
    """10,000 requests on one connection, each answered by the data set, and
    each result exactly what the data set serves for its arguments."""
    with QuoteSimulator(dataset=True, life=120) as sim:
        reference = {}
        client = ZelClient()
        client.connect(sim.address, sim.port)
        for i in range(10_000):
            start = i % 50
            got = client.get_security_bars(4, 1, "600036", start, 5)
            if start not in reference:
                reference[start] = got
                bars = dataset.window(dataset.bars(dataset.find(1, "600036"), 4), start, 5)
                assert [b["close"] for b in got] == [b.close / 1000.0 for b in bars]
                assert [b["open"] for b in got] == [b.open / 1000.0 for b in bars]
            assert got == reference[start], i
        assert len(sim.request_packets()) == 10_000
        client.disconnect()


SETUP_ANSWER = Reply(b"\x01" * 8)
SETUP_FRAME = len(SETUP_ANSWER.frame())


@pytest.mark.parametrize("k", [0, 7, 16, 20, SETUP_FRAME], ids=lambda k: f"k{k}")
@pytest.mark.parametrize("which", [0, 1, 2], ids=["setup1", "setup2", "setup3"])
def test_close_during_the_setup_exchange(server, which, k):
    """Connect discards the set-up answers and never fails on them: it either
    completes (the dead connection then fails the next request on the wire)
    or fails sending a later set-up packet, and then keeps the old connection."""
    setup = [SETUP_ANSWER] * 3
    setup[which] = Reply(SETUP_ANSWER.body, close_after=k)
    client = ZelClient()
    client.connect(server.address, server.port)
    with QuoteSimulator(setup=setup) as closing:
        try:
            replaced = client.connect(closing.address, closing.port)
        except (BrokenPipeError, ConnectionResetError):
            replaced = False
    request = REQUESTS[0][1]
    if replaced:
        assert replaced is True
        assert_still_connected(client, request)
    else:
        expected, _ = served(server, request)
        assert request(client) == expected
    client.disconnect()


def mutations(body, rng, count):
    """Bodies a broken or hostile server might send: the real one with bytes
    changed, cut, grown or its leading count fields maxed, and plain noise."""
    for i in range(count):
        b = bytearray(body)
        kind = i % 5
        if kind == 0 and b:
            for _ in range(rng.randint(1, 8)):
                b[rng.randrange(len(b))] = rng.randrange(256)
        elif kind == 1:
            del b[rng.randrange(len(b) + 1):]
        elif kind == 2:
            at = rng.randrange(len(b) + 1)
            b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
        elif kind == 3:
            at = rng.randrange(min(len(b), 12) + 1)
            b[at:at + 2] = b"\xff\xff"
        else:
            b = bytearray(rng.randbytes(rng.randrange(400)))
        yield bytes(b)


@pytest.mark.parametrize("request_", [r for _, r in REQUESTS], ids=[n for n, _ in REQUESTS])
def test_mangled_bodies(server, request_):
    """Whatever the body, the call returns its usual shape and the connection
    goes on serving the next request (the dict builders see every kind of
    record here; the sanitized run checks what they touch)."""
    import random

    expected, body = served(server, request_)
    client = ZelClient()
    client.connect(server.address, server.port)
    rng = random.Random(len(body))
    for mangled in mutations(body, rng, 300):
        server.script(Reply(mangled, compress=rng.random() < 0.5))
        result = request_(client)
        assert type(result) is type(expected)
        if isinstance(result, list):
            assert all(type(d) is dict for d in result)
            assert len(result) <= len(mangled)
    assert request_(client) == expected
    client.disconnect()
