"""ping_servers against loopback listeners only."""

import collections
import os
import select
import socket
import subprocess
import sys
import time

import pytest

from pelqo._core import ping_servers

FAILED = 9999


@pytest.fixture
def sockets():
    made = []
    yield made
    for s in made:
        s.close()


@pytest.fixture
def listen(sockets):
    """listen(host="127.0.0.1", backlog=16) -> (socket, port)."""

    def listen(host="127.0.0.1", backlog=16):
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        sockets.append(s)
        s.bind((host, 0))
        s.listen(backlog)
        return s, s.getsockname()[1]

    return listen


@pytest.fixture
def silent_port(listen, sockets):
    """A loopback port that never completes a connect: listen(0) with its
    accept queue already full, so further handshakes are dropped."""
    s, port = listen(backlog=0)
    for _ in range(2):
        c = socket.socket()
        sockets.append(c)
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
    time.sleep(0.05)
    return port


@pytest.fixture
def refused_port(sockets):
    """A bound, non-listening loopback port: connects are refused at once."""
    s = socket.socket()
    sockets.append(s)
    s.bind(("127.0.0.1", 0))
    return s.getsockname()[1]


def pending(s, wait=0.15):
    """Accepts every connection that reaches `s` within `wait` seconds."""
    got = []
    while select.select([s], [], [], wait)[0]:
        got.append(s.accept()[0])
        wait = 0.05
    return got


def stable_order(servers, results):
    """The results re-sorted by latency with ties in input order; each
    server must be distinct so that its result can be found."""
    index = {server: i for i, server in enumerate(servers)}
    return sorted(results, key=lambda r: (r[2], index[r[0], r[1]]))


def test_empty_and_keyword():
    assert ping_servers([]) == []
    assert ping_servers(servers=()) == []


def test_result_shape_and_connection_closed_at_once(listen):
    s, port = listen()
    (result,) = ping_servers([("127.0.0.1", port)])
    ip, got_port, latency = result
    assert (ip, got_port) == ("127.0.0.1", port) and type(result) is tuple
    assert type(latency) is int and latency < 1000
    (conn,) = pending(s)
    with conn:
        conn.settimeout(2)
        assert conn.recv(16) == b""  # nothing sent, closed by the probe


def test_duplicates_are_probed_and_listed_twice(listen):
    s, port = listen()
    results = ping_servers([("127.0.0.1", port), ("127.0.0.1", port)])
    assert [r[:2] for r in results] == [("127.0.0.1", port)] * 2
    assert all(r[2] < FAILED for r in results)
    assert len(pending(s)) == 2


def test_failures_come_last_in_input_order(listen, refused_port):
    s4, p4 = listen()
    s6, p6 = listen("::1")
    servers = [("localhost", p4),       # names are not resolved
               ("127.0.0.1", p4),
               ("::1", p6),             # unbracketed: "::1:port" is no address
               ("127.0.0.1", refused_port),
               ("[::1]", p6),
               ("", p4),
               ("127.0.0.1 ", p4),
               ("10.0.0", p4)]
    results = ping_servers(servers)
    assert {r[:2] for r in results[:2]} == {servers[1], servers[4]}
    assert all(r[2] < FAILED for r in results[:2])
    failed = [servers[i] + (FAILED,) for i in (0, 2, 3, 5, 6, 7)]
    assert results[2:] == failed
    assert results == stable_order(servers, results)
    # Only the two numeric addresses reached a listener.
    assert len(pending(s4)) == 1 and len(pending(s6)) == 1


def test_many_servers_sorted_stably(listen):
    servers = [(f"bad-{i}", 1) if i % 3 == 0 else ("127.0.0.1", listen()[1]) for i in range(40)]
    results = ping_servers(servers)
    assert sorted(r[:2] for r in results) == sorted(servers)
    assert results == stable_order(servers, results)
    assert [r[0] for r in results if r[2] == FAILED] == [f"bad-{i}" for i in range(0, 40, 3)]


SLOW_SERVER = r"""
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(0)
filler = socket.socket()
filler.setblocking(False)
filler.connect_ex(s.getsockname())
time.sleep(0.1)
print(s.getsockname()[1], flush=True)
# Emptying the queue after the probe's first handshake was dropped: the
# kernel completes its retry about a second after the first attempt.
time.sleep(0.4)
s.settimeout(0.05)
end = time.monotonic() + 5
while time.monotonic() < end:
    try:
        s.accept()
    except OSError:
        pass
"""


def test_sorted_by_measured_latency(listen, refused_port):
    child = subprocess.Popen([sys.executable, "-c", SLOW_SERVER], stdout=subprocess.PIPE, text=True)
    try:
        slow = int(child.stdout.readline())
        fast = listen()[1]
        results = ping_servers([("127.0.0.1", refused_port), ("127.0.0.1", slow),
                                ("127.0.0.1", fast)])
    finally:
        child.kill()
        child.wait()
    assert [r[1] for r in results] == [fast, slow, refused_port]
    assert results[0][2] < 500 and 700 < results[1][2] < 2000 and results[2][2] == FAILED


def test_silent_servers_time_out_concurrently(silent_port):
    start = time.monotonic()
    results = ping_servers([("127.0.0.1", silent_port)] * 6)
    elapsed = time.monotonic() - start
    assert results == [("127.0.0.1", silent_port, FAILED)] * 6
    # One 2 s limit for all of them, not one after the other.
    assert 1.9 < elapsed < 3.5


def test_sequence_kinds_accepted(listen):
    port = listen()[1]
    Server = collections.namedtuple("Server", "ip port")

    class Servers(collections.abc.Sequence):
        def __len__(self):
            raise RuntimeError("length is only a hint")

        def __getitem__(self, i):
            if i > 0:
                raise IndexError
            return Server("127.0.0.1", True)

    assert ping_servers((Server("127.0.0.1", port),))[0][:2] == ("127.0.0.1", port)
    assert ping_servers(Servers()) == [("127.0.0.1", 1, FAILED)]


@pytest.mark.parametrize("make, cls, message", [
    (lambda ok: "127.0.0.1:7709", TypeError, "argument 'servers': Can't extract `str` to `Vec`"),
    (lambda ok: 7709, TypeError, "argument 'servers': 'int' object cannot be cast as 'Sequence'"),
    (lambda ok: {ok: 1}, TypeError, "argument 'servers': 'dict' object cannot be cast as 'Sequence'"),
    (lambda ok: [ok, ["127.0.0.1", 1]], TypeError,
     "argument 'servers': 'list' object cannot be cast as 'tuple'"),
    (lambda ok: [ok, (1, 1)], TypeError, "argument 'servers': 'int' object cannot be cast as 'str'"),
    (lambda ok: [ok, (b"127.0.0.1", 1)], TypeError,
     "argument 'servers': 'bytes' object cannot be cast as 'str'"),
    (lambda ok: [ok, ("127.0.0.1", 1, 2)], ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda ok: [ok, ("127.0.0.1",)], ValueError,
     "expected tuple of length 2, but got tuple of length 1"),
    (lambda ok: [ok, ("127.0.0.1", "7709")], TypeError,
     "argument 'servers': 'str' object cannot be interpreted as an integer"),
    (lambda ok: [ok, ("127.0.0.1", 7709.0)], TypeError,
     "argument 'servers': 'float' object cannot be interpreted as an integer"),
    (lambda ok: [ok, ("127.0.0.1", -1)], OverflowError,
     "out of range integral type conversion attempted"),
    (lambda ok: [ok, ("127.0.0.1", 65536)], OverflowError,
     "out of range integral type conversion attempted"),
    (lambda ok: [ok, ("\udc80", 1)], UnicodeEncodeError, "'utf-8' codec can't encode"),
])
def test_bad_arguments_start_no_probe(listen, make, cls, message):
    s, port = listen()
    with pytest.raises(cls) as e:
        ping_servers(make(("127.0.0.1", port)))
    assert type(e.value) is cls and str(e.value).startswith(message)
    assert pending(s) == []  # the valid server in front was never probed


MANY_UNDER_A_MEMORY_LIMIT = r"""
import os, resource, socket, time
from pathlib import Path
from pelqo._core import ping_servers

def threads():
    status = Path("/proc/self/status").read_text().splitlines()
    return int(next(l for l in status if l.startswith("Threads:")).split()[1])

# Ten listeners whose accept queues hold every probe's handshake; a refused
# port and a name in between.
listeners = []
for _ in range(10):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1100)
    listeners.append(s)
refused = socket.socket()
refused.bind(("127.0.0.1", 0))
servers = [("127.0.0.1", s.getsockname()[1]) for s in listeners] * 1000
servers[5000:5000] = [("127.0.0.1", refused.getsockname()[1]), ("localhost", 1)]
# Room for a few thread stacks only.
size = int(Path("/proc/self/statm").read_text().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + (40 << 20), resource.RLIM_INFINITY))
start = time.monotonic()
results = ping_servers(servers)
print(len(results), sum(r[2] == 9999 for r in results), time.monotonic() - start < 2,
      threads())
print(results[-2:] == [servers[5000] + (9999,), servers[5001] + (9999,)])
"""


def test_ten_thousand_servers_under_a_memory_limit():
    env = dict(os.environ)  # conftest points PYTHONPATH at the package under test
    out = subprocess.run([sys.executable, "-c", MANY_UNDER_A_MEMORY_LIMIT], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    # Every one probed within its limit from the calling thread alone; only
    # the refused port and the name failed, and they come last in input order.
    assert out.stdout.splitlines() == ["10002 2 True 1", "True"]


# ---- bounded by the descriptors at hand -----------------------------------------

SHORT_OF_DESCRIPTORS = r"""
import os, resource, socket, sys
from pelqo._core import ping_servers

soft, hard = (int(v) for v in sys.argv[1:3])
listeners = []
for _ in range(5):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1000)
    listeners.append(s)
servers = [("127.0.0.1", s.getsockname()[1]) for s in listeners] * 40
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
# Every descriptor taken but a few.
held = []
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
for fd in held[:6]:
    os.close(fd)
results = ping_servers(servers)
print(len(results), sum(r[2] == 9999 for r in results),
      resource.getrlimit(resource.RLIMIT_NOFILE) == (soft, hard))
"""


@pytest.mark.parametrize("limits", ["64 64", "64 4096"], ids=["hard-limit", "soft-limit"])
def test_short_of_descriptors_no_server_is_reported_unreachable(limits):
    # 200 live probes with 5 descriptors to spare: they wait for each other
    # (or for the raised soft limit) instead of failing with EMFILE.
    out = subprocess.run([sys.executable, "-c", SHORT_OF_DESCRIPTORS, *limits.split()],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["200", "0", "True"]


CTRL_C_DURING_A_LONG_PROBE = r"""
import resource, signal, socket, time
from pelqo._core import ping_servers

silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(0)
fillers = [socket.socket() for _ in range(2)]
for f in fillers:
    f.setblocking(False)
    f.connect_ex(silent.getsockname())
time.sleep(0.05)
# 64 descriptors: waves of a few connects of 2 s each, some 90 s in all.
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
signal.setitimer(signal.ITIMER_REAL, 0.5)
signal.signal(signal.SIGALRM, lambda *_: signal.raise_signal(signal.SIGINT))
start = time.monotonic()
try:
    ping_servers([silent.getsockname()] * 3000)
except KeyboardInterrupt:
    print("interrupted", round(time.monotonic() - start, 1) < 1.5)
"""


def test_ctrl_c_stops_a_long_probe():
    out = subprocess.run([sys.executable, "-c", CTRL_C_DURING_A_LONG_PROBE],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["interrupted", "True"]
