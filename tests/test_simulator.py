"""The fake quote server itself, driven by a plain socket client."""

from __future__ import annotations

import os
import signal
import socket
import struct
import subprocess
import sys
import time
import zlib

import pytest

from pelqo.testing import Close, QuoteSimulator, Reply, Silent, SimulatorError, StalledListener
from pelqo.testing.actions import body_frame

SETUP_1 = bytes.fromhex("0C0218930001030003000D0001")
SETUP_2 = bytes.fromhex("0C0218940001030003000D0002")
SETUP_3 = bytes.fromhex("0C031899000120002000DB0F") + bytes(30)
SETUP = [SETUP_1, SETUP_2, SETUP_3]


def request(command: int, body: bytes = b"") -> bytes:
    length = 2 + len(body)
    return b"\x0c\x01\x02\x03\x04\x05" + struct.pack("<HHH", length, length, command) + body


class Raw:
    """A blocking socket client that speaks just enough of the protocol."""

    def __init__(self, sim: QuoteSimulator, setup: bool = True) -> None:
        family = socket.AF_INET6 if ":" in sim.host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect((sim.host, sim.port))
        if setup:
            for packet in SETUP:
                self.sock.sendall(packet)
                self.frame()

    def recv_exact(self, size: int) -> bytes:
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def frame(self) -> bytes:
        head = self.recv_exact(16)
        if len(head) < 16:
            return head
        (clen,) = struct.unpack_from("<H", head, 12)
        return head + self.recv_exact(clen)

    def ask(self, packet: bytes) -> bytes:
        self.sock.sendall(packet)
        return self.frame()

    def at_eof(self) -> bool:
        return self.sock.recv(1) == b""

    def close(self) -> None:
        self.sock.close()


@pytest.fixture
def raw(sim):
    conn = Raw(sim)
    yield conn
    conn.close()


ZBODY = zlib.compress(b"abc" * 10)


@pytest.mark.parametrize(
    "reply, frame",
    [
        (Reply(), bytes(12) + b"\x00\x00\x00\x00"),
        (Reply(b"abc"), bytes(12) + b"\x03\x00\x03\x00abc"),
        (Reply(b"abc" * 10, compress=True), bytes(12) + bytes([len(ZBODY), 0, 30, 0]) + ZBODY),
        (Reply(b"abc", clen=1, ulen=0x1234), bytes(12) + b"\x01\x00\x34\x12abc"),
        (Reply(b"xy", header=bytes(range(1, 13)), extra=b"!!"), bytes(range(1, 13)) + b"\x02\x00\x02\x00xy!!"),
    ],
    ids=["empty", "raw", "zlib", "lengths", "header-extra"],
)
def test_reply_frame_on_the_wire(sim, raw, reply, frame):
    sim.script(reply)
    raw.sock.sendall(request(1))
    assert raw.recv_exact(len(frame)) == frame
    raw.sock.settimeout(0.2)
    with pytest.raises(socket.timeout):
        raw.sock.recv(1)


def test_pieces(sim, raw):
    reply = Reply(b"abcdefghij", pieces=4)
    sim.script(reply)
    raw.sock.sendall(request(1))
    first = raw.sock.recv(100)
    assert len(first) < len(reply.frame())
    assert first + raw.recv_exact(len(reply.frame()) - len(first)) == reply.frame()


def test_records_every_packet_in_order(sim):
    conn = Raw(sim)
    first, second = request(0x10, b"\x01\x02"), request(0x20, bytes(100))
    # Two packets in one write and one packet in pieces are framed alike.
    conn.sock.sendall(first + second)
    assert conn.frame() == bytes(16) and conn.frame() == bytes(16)
    conn.sock.sendall(first[:5])
    time.sleep(0.05)
    conn.sock.sendall(first[5:])
    assert conn.frame() == bytes(16)
    assert sim.requests() == SETUP + [first, second, first]
    assert sim.request_packets() == [first, second, first]
    sim.script(Reply(b"queued"))
    sim.clear()
    assert sim.requests() == []
    assert conn.ask(first) == bytes(16)  # the cleared script answers nothing
    conn.close()


def test_setup_answers_are_frames(sim):
    conn = Raw(sim, setup=False)
    for packet in SETUP:
        frame = conn.ask(packet)
        (clen,) = struct.unpack_from("<H", frame, 12)
        assert len(frame) == 16 + clen
    conn.close()


@pytest.mark.parametrize("cut", [0, 10, 16, 18])
def test_close_after_cuts_the_frame(sim, raw, cut):
    reply = Reply(b"0123456789", close_after=cut)
    sim.script(reply)
    raw.sock.sendall(request(1))
    assert raw.recv_exact(100) == reply.frame()[:cut]
    assert sim.wait_connections(0) == 0


def test_close_and_silent(sim, raw):
    sim.script(Close())
    raw.sock.sendall(request(1))
    assert raw.at_eof()
    conn = Raw(sim)
    sim.script(Silent(), Reply(b"late"))
    conn.sock.sendall(request(2))
    conn.sock.settimeout(0.3)
    with pytest.raises(socket.timeout):
        conn.sock.recv(1)
    # The connection stays open and serves the next packet.
    conn.sock.settimeout(5)
    assert conn.ask(request(3)) == bytes(12) + b"\x04\x00\x04\x00late"
    conn.close()


def test_delay(sim, raw):
    sim.script(Reply(b"x", delay=0.3))
    start = time.monotonic()
    assert raw.ask(request(1)).endswith(b"x")
    assert time.monotonic() - start >= 0.3


def test_script_is_first_in_first_out_across_connections(sim):
    a, b = Raw(sim), Raw(sim)
    sim.script(Reply(b"one", delay=0.3), Reply(b"two"))
    a.sock.sendall(request(1))
    time.sleep(0.1)
    # b's packet comes second and gets the second action, while a waits.
    assert b.ask(request(2)).endswith(b"two")
    assert a.frame().endswith(b"one")
    assert sim.wait_connections(2) == 2
    a.close()
    b.close()
    assert sim.wait_connections(0) == 0


@pytest.mark.parametrize(
    "setup, answered, closed",
    [("answer", 3, False), ("silent", 0, False), ("close", 0, True)],
)
def test_setup_modes(setup, answered, closed):
    with QuoteSimulator(setup=setup) as sim:
        conn = Raw(sim, setup=False)
        conn.sock.settimeout(0.3)
        frames = 0
        for packet in SETUP:
            try:
                conn.sock.sendall(packet)
                frame = conn.frame()
            except (socket.timeout, ConnectionError):
                break
            if not frame:
                break
            frames += 1
        assert frames == answered
        assert (sim.wait_connections(0, timeout=0.3) == 0) is closed
        assert sim.requests()[0] == SETUP_1
        conn.close()


def test_setup_as_actions():
    with QuoteSimulator(setup=[Reply(b"a"), Silent(), Reply(b"c")]) as sim:
        conn = Raw(sim, setup=False)
        assert conn.ask(SETUP_1).endswith(b"a")
        conn.sock.sendall(SETUP_2)
        assert conn.ask(SETUP_3).endswith(b"c")
        assert conn.ask(request(1)) == bytes(16)
        conn.close()


def test_connection_life_is_limited():
    with QuoteSimulator(life=0.3) as sim:
        conn = Raw(sim)
        sim.script(Silent())
        conn.sock.sendall(request(1))
        start = time.monotonic()
        assert conn.at_eof()
        assert 0.1 < time.monotonic() - start < 2
        conn.close()


def test_answer_too_long_for_a_frame_is_refused_to_the_test():
    # 800 quotes of the data set make a body of about 68 KB.
    from pelqo import ZelClient

    with pytest.raises(SimulatorError, match=r"0x053E .*68,804 bytes, more than the 65,535"):
        with QuoteSimulator(dataset=True) as sim:
            client = ZelClient()
            client.connect(sim.address, sim.port)
            with pytest.raises(OSError, match="failed to fill whole buffer"):
                client.get_security_quotes([(1, "600036")] * 800)
            client.disconnect()
    with QuoteSimulator(dataset=True) as sim:
        client = ZelClient()
        client.connect(sim.address, sim.port)
        with pytest.raises(OSError):
            client.get_security_quotes([(1, "600036")] * 800)
        with pytest.raises(SimulatorError, match="not answered, connection closed"):
            sim.requests()
        assert len(sim.request_packets()) == 1  # reported once
        client.disconnect()


def test_ipv6():
    with QuoteSimulator(host="::1") as sim:
        assert sim.address == "[::1]"
        conn = Raw(sim)
        sim.script(Reply(b"six"))
        assert conn.ask(request(1)).endswith(b"six")
        assert sim.request_packets() == [request(1)]
        conn.close()


def test_body_frame_compresses_only_when_shorter():
    assert body_frame(b"abc") == bytes(12) + b"\x03\x00\x03\x00abc"
    long = b"a" * 1000
    frame = body_frame(long)
    clen, ulen = struct.unpack_from("<HH", frame, 12)
    assert (ulen, len(frame)) == (1000, 16 + clen) and clen < 1000
    assert zlib.decompress(frame[16:]) == long


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: QuoteSimulator(host="0.0.0.0"), ValueError),
        (lambda: QuoteSimulator(setup="bogus"), ValueError),
        (lambda: QuoteSimulator(setup=[Reply()]), ValueError),
        (lambda: QuoteSimulator(life=0), ValueError),
        (lambda: Reply(header=b"short"), ValueError),
        (lambda: Reply(clen=65536), ValueError),
        (lambda: Reply(pieces=0), ValueError),
        (lambda: Reply(b"x" * 70000).frame(), ValueError),
    ],
)
def test_refuses_bad_settings(make, error):
    with pytest.raises(error):
        make()


def test_not_running():
    with pytest.raises(SimulatorError):
        QuoteSimulator().requests()


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is dead too; it only waits for its parent to reap it.
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().split(")")[-1].split()[0] != "Z"


def wait_dead(pid: int, timeout: float = 5.0) -> bool:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not alive(pid):
            return True
        time.sleep(0.02)
    return False


def test_server_process_ends_with_the_context():
    with QuoteSimulator() as sim:
        pid = sim._proc.pid
        assert alive(pid)
    assert wait_dead(pid)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", sim.port), timeout=1)


def test_server_process_ends_when_its_parent_dies():
    code = (
        "import sys, time; from pelqo.testing import QuoteSimulator\n"
        "sim = QuoteSimulator().start()\n"
        "print(sim._proc.pid, flush=True)\n"
        "time.sleep(60)\n"
    )
    env = dict(os.environ)  # conftest points PYTHONPATH at the package under test
    parent = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, env=env)
    try:
        pid = int(parent.stdout.readline())
        assert alive(pid)
        parent.send_signal(signal.SIGKILL)
        parent.wait()
        assert wait_dead(pid)
    finally:
        parent.kill()
        parent.wait()
        parent.stdout.close()


def test_stalled_listener_never_completes_a_connect(stalled):
    start = time.monotonic()
    with pytest.raises(socket.timeout):
        socket.create_connection((stalled.host, stalled.port), timeout=0.5)
    assert time.monotonic() - start >= 0.5


# --- the synthetic universe ------------------------------------------------------

from pelqo import ZelClient  # noqa: E402
from pelqo.testing.universe import HISTORY, Universe, history_days, securities  # noqa: E402

UNIVERSE = Universe(300)


@pytest.fixture(scope="module")
def market():
    with QuoteSimulator(universe=UNIVERSE.size, dataset=True) as server:
        client = ZelClient()
        client.connect(server.address, server.port)
        yield server, client
        client.disconnect()


def bar_dicts(rows, category):
    out = []
    for (year, month, day, hour, minute), o, h, lo, c, vol, amount in rows:
        out.append({"datetime": f"{year}-{month:02d}-{day:02d} {hour:02d}:{minute:02d}",
                    "open": o, "high": h, "low": lo, "close": c, "vol": vol, "amount": amount})
    return out


def test_universe_lists_its_securities():
    assert securities(5) == [(0, "000001"), (1, "600000"), (0, "000002"), (1, "600001"),
                             (0, "000003")]
    assert QuoteSimulator(universe=5).securities == securities(5)
    assert QuoteSimulator().securities == []
    assert [UNIVERSE.index(m, c) for m, c in securities(300)] == list(range(300))
    assert [UNIVERSE.index(*s) for s in [(0, "000151"), (1, "600150"), (2, "000001"),
                                         (0, "00001"), (0, "000000")]] == [None] * 5
    # Full histories, short ones and none at all, for paging to meet its edges.
    days = [history_days(i) for i in range(300)]
    assert days.count(HISTORY) > 250 and 0 in days and any(0 < d < 800 for d in days)


# (index, category, start, count): a first page, a page that starts inside the
# history, the oldest bars (a short answer), minute, weekly and yearly forms.
@pytest.mark.parametrize("index, category, start, count", [
    (0, 9, 0, 800), (1, 4, 800, 800), (2, 9, 4500, 800), (3, 0, 10, 50), (4, 7, 0, 800),
    (5, 5, 0, 800), (6, 11, 0, 800), (7, 12, 3, 5), (21, 9, 0, 800), (96, 9, 0, 800),
])
def test_universe_bars_decode_to_the_oracle(market, index, category, start, count):
    server, client = market
    m, code = securities(300)[index]
    got = client.get_security_bars(category, m, code, start, count)
    assert got == bar_dicts(UNIVERSE.bars(m, code, category, start, count), category)
    assert len(got) == max(0, min(count, UNIVERSE.bar_count(index, category) - start))


def test_universe_pages_join_into_the_whole_history(market):
    server, client = market
    pages = [client.get_security_bars(9, 1, "600000", start, 800) for start in range(4000, -1, -800)]
    joined = [bar for page in pages for bar in page]
    assert joined == bar_dicts(UNIVERSE.bars(1, "600000", 9), 9)
    assert len(joined) == HISTORY and all(b["low"] > 0 for b in joined)


def test_universe_ticks_quotes_events_finance(market):
    server, client = market
    ticks = client.get_transaction_data(0, "000002", 100, 2000)
    want = UNIVERSE.transactions(0, "000002")[-2100:-100]
    assert [(t["time"], t["price"], t["vol"], t["num"], t["buyorsell"]) for t in ticks] == [
        (f"{w[0] // 60:02d}:{w[0] % 60:02d}",) + w[1:] for w in want]

    wanted = securities(300)[:80] + [(0, "999999")]
    quotes = client.get_security_quotes(wanted)
    assert [(q["market"], q["code"]) for q in quotes] == securities(300)[:80]
    q, oracle = quotes[5], UNIVERSE.quote(5)
    assert (q["price"], q["last_close"], q["bid1"], q["ask_vol5"]) == (
        oracle.price / 100.0, oracle.last_close / 100.0, oracle.bids[0] / 100.0, oracle.ask_vols[4])
    assert q["price"] == pytest.approx(UNIVERSE.bars(1, "600002", 4)[-1][4], abs=0.005)

    events = client.get_xdxr_info(1, "600003")  # index 7: seven events
    assert [(e["year"], e["category"]) for e in events] == [
        (e.date // 10000, e.category) for e in UNIVERSE.events(7)]
    assert len(events) == 7 and client.get_xdxr_info(0, "000001") == []
    info = client.get_finance_info(1, "600003")
    assert info["zongguben"] == pytest.approx(25000.5 * 8 * 10000, rel=1e-6)
    assert client.get_finance_info(0, "999999") == {}
    # What the universe does not serve comes from the data set.
    assert client.get_report_file("block_index.cfg", 0)[0] == 4096


def test_many_connections_are_served_at_once():
    with QuoteSimulator(universe=50, delay=200) as server:
        conns = [Raw(server, setup=False) for _ in range(40)]
        for setup in SETUP:
            for conn in conns:
                conn.sock.sendall(setup)
            assert all(conn.frame() for conn in conns)
        packet = bytes.fromhex("0c0108640101 1c00 1c00 2d05 0000 303030303031 0900 0100 0000 2000"
                               + "00" * 10)
        start = time.monotonic()
        for conn in conns:
            conn.sock.sendall(packet)
        frames = [conn.frame() for conn in conns]
        elapsed = time.monotonic() - start
        # Every answer waited the delay; all of them together took about one.
        assert 0.2 <= elapsed < 0.2 * 10
        body = zlib.decompress(frames[0][16:]) if frames[0][12:14] != frames[0][14:16] else frames[0][16:]
        assert len(set(frames)) == 1 and struct.unpack_from("<H", body)[0] == 32
        assert server.wait_connections(40) == 40
        for conn in conns:
            conn.close()
        assert server.wait_connections(0) == 0


@pytest.mark.parametrize("fail", [[(0, "0000011")], [(0, "深发展A")]])
def test_a_failing_code_longer_than_a_request_carries_is_refused(fail):
    with pytest.raises(ValueError, match="longer than six bytes"):
        QuoteSimulator(fail=fail)


def test_failing_securities_lose_their_connection():
    with QuoteSimulator(universe=20, fail=[(0, "000002")]) as server:
        client = ZelClient()
        client.connect(server.address, server.port)
        assert len(client.get_security_bars(9, 0, "000001", 0, 5)) == 5
        with pytest.raises(OSError, match="failed to fill whole buffer"):
            client.get_security_bars(9, 0, "000002", 0, 5)
        client.connect(server.address, server.port)
        with pytest.raises(OSError):
            client.get_security_quotes([(1, "600000"), (0, "000002")])
        client.connect(server.address, server.port)
        server.fail([(1, "600000")])
        assert client.get_finance_info(0, "000002")["market"] == 0
        with pytest.raises(OSError):
            client.get_xdxr_info(1, "600000")
        client.disconnect()


def test_listens_on_the_port_asked_for():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        free = probe.getsockname()[1]
    with QuoteSimulator(port=free, life=None) as server:
        assert server.port == free
        conn = Raw(server)
        assert conn.ask(request(1)) == bytes(16)
        conn.close()
