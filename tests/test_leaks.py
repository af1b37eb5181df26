"""Every function and method called thousands of times, with valid inputs and
with failing ones (bad arguments, short bodies, dropped connections, corrupt
streams, missing files): the interpreter's allocated blocks, the C heap in
use, the process RSS, its descriptors and its mappings stay where they were.
Results carry exactly the references a caller expects, and arguments keep
theirs."""

import ctypes
import gc
import os
import socket
import struct
import sys
from pathlib import Path

import pytest

from pelqo import ZelClient, ping_servers, read_daily_bars, read_minute_bars
from pelqo.testing import Close, QuoteSimulator, Reply, dataset

# Under a sanitizer build objects go through malloc and freed memory sits in
# a quarantine, so none of these figures mean anything there.
SANITIZED = "libasan" in Path("/proc/self/maps").read_text()
pytestmark = pytest.mark.skipif(SANITIZED, reason="memory figures are meaningless under ASan")

REPORT_NAME = sorted(dataset.report_files())[0]
COMPANY_FILE = dataset.company_file(dataset.find(1, "600036"))[0]

CALLS = 3000
# A leak of one object or one small allocation per call is CALLS blocks or
# at least 16 * CALLS bytes; what is left once the interpreter's caches have
# settled is far below both.
BLOCKS_SLACK = 100
HEAP_SLACK = 32 * 1024
RSS_SLACK = 4 << 20
# Another thread of the process (a parallel test runner's) may grow its malloc
# arena meanwhile, which splits a mapping or two; a leak is CALLS of them.
MAPS_SLACK = 4


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _Mallinfo2


def usage():
    gc.collect()
    return {
        "blocks": sys.getallocatedblocks(),
        "heap": _libc.mallinfo2().uordblks,  # C and C++ bytes in use, all arenas
        "rss": int(Path("/proc/self/statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE"),
        "fds": len(os.listdir("/proc/self/fd")),
        "maps": len(Path("/proc/self/maps").read_text().splitlines()),
    }


def assert_steady(call, calls=CALLS):
    for _ in range(200):  # caches, free lists, thread arenas settle
        call()
    before = usage()
    for _ in range(calls // 2):
        call()
    middle = usage()
    for _ in range(calls - calls // 2):
        call()
    after = usage()
    grown = {k: after[k] - before[k] for k in before}
    print(f"\n  {calls} calls: blocks {before['blocks']} -> {after['blocks']}, "
          f"heap {before['heap']} -> {after['heap']}, rss +{grown['rss'] >> 10} KiB")
    assert grown["blocks"] <= BLOCKS_SLACK, grown
    # A leak per call grows the heap in both halves of the calls (by half of
    # it each); another thread's one allocation (a library's pool) lands in
    # one half.
    heap_halves = (middle["heap"] - before["heap"], after["heap"] - middle["heap"])
    assert grown["heap"] <= HEAP_SLACK or min(heap_halves) <= HEAP_SLACK // 4, (grown, heap_halves)
    # The pages a process holds also grow once, by megabytes, when freed
    # memory is touched again (malloc keeps what an earlier test freed, a
    # thread of another library purges and refills its own): a leak grows
    # them in each half of the calls.
    halves = (middle["rss"] - before["rss"], after["rss"] - middle["rss"])
    assert min(halves) <= RSS_SLACK // 2, (grown, halves)
    assert grown["fds"] == 0 and grown["maps"] <= MAPS_SLACK, grown


def raises(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{fn.__name__} did not raise {exc.__name__}")


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("leaks")
    day = tmp / "a.day"
    day.write_bytes(struct.pack("<IIIIIfII", 20240315, 1234, 1300, 1200, 1250, 1.5e6, 9, 0) * 50)
    minute = tmp / "a.lc1"
    minute.write_bytes(struct.pack("<HHfffffII", 0xA13B, 575, 1, 2, 3, 4, 5, 6, 0) * 50)
    # A port where nothing listens, bound for the module's tests so that no
    # other process takes it.
    with socket.socket() as closed, QuoteSimulator(dataset=True, life=300) as sim:
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
        client = ZelClient()
        client.connect(sim.address, sim.port)
        yield {"sim": sim, "client": client, "day": str(day), "minute": str(minute),
               "dir": str(tmp), "closed_port": closed_port}
        client.disconnect()


def requests(c):
    """One valid call of every request method, answered by the data set."""
    return {
        "bars": lambda: c.get_security_bars(9, 1, "600036", 0, 5),
        "quotes": lambda: c.get_security_quotes([(1, "600036"), (0, "000001")]),
        "transactions": lambda: c.get_transaction_data(0, "000001", 0, 5),
        "xdxr": lambda: c.get_xdxr_info(1, "600036"),
        "finance": lambda: c.get_finance_info(1, "600036"),
        "company-category": lambda: c.get_company_info_category(1, "600036"),
        "company-content": lambda: c.get_company_info_content(1, "600036", COMPANY_FILE, 10, 60),
        "report": lambda: c.get_report_file(REPORT_NAME, 100),
    }


REQUEST_NAMES = list(requests(None))

# A failing call of every kind: arguments refused before anything is sent.
BAD_ARGUMENTS = {
    "bars": lambda c: raises(OverflowError, c.get_security_bars, 9, 1, "600036", 0, 65536),
    "quotes": lambda c: raises(TypeError, c.get_security_quotes, [(1, "600036"), (1, b"x")]),
    "transactions": lambda c: raises(TypeError, c.get_transaction_data, 0, "000001", 0),
    "xdxr": lambda c: raises(TypeError, c.get_xdxr_info, 1, code=None),
    "finance": lambda c: raises(OverflowError, c.get_finance_info, 256, "600036"),
    "company-category": lambda c: raises(TypeError, c.get_company_info_category, 1, "x", y=1),
    "company-content": lambda c: raises(UnicodeEncodeError, c.get_company_info_content,
                                        1, "600036", "\ud800", 0, 1),
    "report": lambda c: raises(TypeError, c.get_report_file, "f", 1.5),
}


@pytest.mark.parametrize("name", REQUEST_NAMES)
def test_requests(env, name):
    assert_steady(requests(env["client"])[name], calls=CALLS)


class Reenter:
    """An index whose conversion calls back into the client being used."""

    def __init__(self, client):
        self.client = client

    def __index__(self):
        self.client.get_xdxr_info(1, "600036")
        return 1


@pytest.mark.parametrize("name", REQUEST_NAMES)
def test_refused_arguments_and_no_connection(env, name):
    unconnected = ZelClient()
    request = requests(unconnected)[name]
    client = env["client"]
    reenter = Reenter(client)

    def call():
        BAD_ARGUMENTS[name](client)
        raises(ConnectionError, request)
        raises(RuntimeError, client.get_finance_info, reenter, "600036")  # "Already borrowed"

    assert_steady(call)


# Short and broken answers, scripted one per call.
BROKEN = {
    # body of the answer, Reply options
    "short-body": (lambda body: body[: len(body) // 2], {}),
    "empty-body": (lambda body: b"", {}),
    "corrupt-zlib": (lambda body: b"\x78\x9c" + bytes(30), {"ulen": 100}),
    "short-zlib": (lambda body: body, {"compress": True, "ulen": 65535}),
}


@pytest.mark.parametrize("kind", BROKEN)
@pytest.mark.parametrize("name", REQUEST_NAMES)
def test_short_and_broken_answers(env, name, kind):
    sim, client = env["sim"], env["client"]
    request = requests(client)[name]
    sim.clear()
    request()
    body = dataset.answer(sim.request_packets()[-1])
    cut, options = BROKEN[kind]
    reply = Reply(cut(body), **options)

    def call():
        sim.script(reply)
        try:
            request()
        except OSError as e:
            assert str(e) in ("corrupt deflate stream", "failed to fill whole buffer"), e

    assert_steady(call, calls=CALLS // 3)


def test_dropped_connections_and_connect_failures(env):
    sim = env["sim"]
    client = ZelClient()
    request = requests(client)["bars"]

    def call():
        client.connect(sim.address, sim.port)
        sim.script(Reply(b"\x05\x00" + bytes(40), close_after=20))
        raises(OSError, request)
        sim.script(Close())
        client.connect(sim.address, sim.port)
        raises(OSError, request)
        raises(ConnectionError, client.connect, "127.0.0.1", env["closed_port"])
        raises(ValueError, client.connect, "localhost", 1)
        client.disconnect()
        ZelClient()

    assert_steady(call, calls=CALLS // 3)


def test_files(env):
    def call():
        read_daily_bars(env["day"])
        read_daily_bars(env["day"], 0.001, vol_coeff=1)
        read_minute_bars(env["minute"])
        raises(FileNotFoundError, read_daily_bars, env["dir"] + "/missing")
        raises(FileNotFoundError, read_minute_bars, env["day"] + "\0x")
        raises(OSError, read_daily_bars, env["dir"])
        raises(OSError, read_minute_bars, "/proc/self/status")
        raises(TypeError, read_daily_bars, env["day"], None)
        raises(TypeError, read_minute_bars, filepath=b"x")

    assert_steady(call)


def test_ping(env):
    servers = [("127.0.0.1", env["closed_port"]), ("localhost", 1), ("[::1]", env["closed_port"])]

    def call():
        ping_servers([])
        assert len(ping_servers(servers)) == 3
        raises(TypeError, ping_servers, "127.0.0.1")
        raises(ValueError, ping_servers, [("127.0.0.1", 1, 2)])
        raises(OverflowError, ping_servers, [("127.0.0.1", -1)])

    assert_steady(call, calls=CALLS // 3)


# ---- reference counts --------------------------------------------------------

def records_of(result):
    if isinstance(result, dict):
        return [result]
    if isinstance(result, list):
        return [d for d in result if isinstance(d, dict)]
    return []


def counted(objects):
    """The objects whose counts are ours to watch: small ints, None and the
    booleans are shared by the whole interpreter."""
    return [o for o in objects if not isinstance(o, (int, type(None)))]


@pytest.mark.parametrize("name", REQUEST_NAMES + ["daily", "minute", "ping"])
def test_result_references(env, name):
    calls = dict(requests(env["client"]))
    calls["daily"] = lambda: read_daily_bars(env["day"])
    calls["minute"] = lambda: read_minute_bars(env["minute"])
    calls["ping"] = lambda: ping_servers([("127.0.0.1", env["closed_port"])] * 3)
    call = calls[name]

    result = call()
    # Counted outside the asserts: their rewriting holds references of its own.
    own = sys.getrefcount(result)
    assert own == 2  # the name and the argument
    if isinstance(result, list):
        assert result
        slots = [sys.getrefcount(result[i]) for i in range(len(result))]
        assert slots == [2] * len(result)  # the list's slot only
    fresh = [sys.getrefcount(d[k]) for d in records_of(result) for k in d
             if isinstance(d[k], float)]
    assert fresh == [2] * len(fresh)  # each float is new and held by its dict only
    if isinstance(result, tuple):
        items = [sys.getrefcount(result[i]) for i in range(len(result))
                 if isinstance(result[i], (bytes, tuple))]
        assert items == [2] * len(items)

    # Objects a second call may share with the first (keys, cached texts)
    # get back exactly their references once the second result is gone.
    shared = []
    for d in records_of(result):
        shared += counted(list(d) + list(d.values()))
    for t in (result if isinstance(result, list) else [result]):
        if isinstance(t, tuple):
            shared += counted(t)
    # Another Python thread of the process (a parallel runner's, one an
    # earlier test left finishing) may hold a reference to one of the keys
    # for a moment while they are counted: a second call that leaks one
    # differs every time it is tried, such a moment only once in a while.
    differences = []
    for _ in range(3):
        gc.collect()  # garbage of earlier tests may hold some of them too
        before = [sys.getrefcount(o) for o in shared]
        again = call()
        del again
        gc.collect()
        after = [sys.getrefcount(o) for o in shared]
        if after == before:
            break
        differences.append([(o, a - b) for o, a, b in zip(shared, after, before) if a != b])
    else:
        pytest.fail(f"references changed by a second call in each of 3 tries: {differences}")


def argument_objects(args):
    out = []
    for a in args:
        out.append(a)
        if isinstance(a, (list, tuple)):
            out += argument_objects(a)
    return out


@pytest.mark.parametrize("method, args", [
    ("get_security_bars", (9, 1, "600036x", 0, 5)),
    ("get_security_bars", (9, 1, "600036x", 0, 1 << 70)),
    ("get_security_quotes", ([(1, "600036"), (0, "000001")],)),
    ("get_security_quotes", ([(1, "600036"), (0, 5)],)),
    ("get_security_quotes", ([(1, "600036"), (0, "000001", 1)],)),
    ("get_company_info_content", (1, "600036", COMPANY_FILE, 0, 10)),
    ("get_company_info_content", (1, "600036", COMPANY_FILE, 0, -1)),
    ("get_report_file", (REPORT_NAME, 0)),
    ("read_daily_bars", (None, 0.5, 0.25)),
    ("read_daily_bars", (None, 0.5, "x")),
    ("ping_servers", ([("127.0.0.1", 1), ("[::1]", 1)],)),
    ("ping_servers", ([("127.0.0.1", 1), ("[::1]", 1 << 20)],)),
])
def test_arguments_keep_their_references(env, method, args):
    if method == "read_daily_bars":
        args = (env["day"] + "",) + args[1:]
        call = read_daily_bars
    elif method == "ping_servers":
        call = ping_servers
    else:
        call = getattr(env["client"], method)
    objects = counted(argument_objects(args))
    gc.collect()  # garbage of earlier tests may hold some of them too
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(3):
        try:
            result = call(*args)
        except (TypeError, ValueError, OverflowError):
            pass
        else:
            del result
    gc.collect()
    after = [sys.getrefcount(o) for o in objects]
    assert after == before
