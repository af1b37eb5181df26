"""pelqo.Store under real processes: writers killed with SIGKILL at random
moments, a reader beside a writer, and two writers at once."""

from __future__ import annotations

import datetime as dt
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pa = pytest.importorskip("pyarrow")

from pelqo.store import Store  # noqa: E402

# A writer that commits generation after generation: in generation g every
# stored bar of every symbol has close == g (all rows rewritten), and g new
# days are added, so a torn generation shows as two closes or a missing day.
WRITER = textwrap.dedent("""
    import datetime as dt, sys
    import pyarrow as pa
    from pelqo.store import Store

    path, symbols, first, last, durable = sys.argv[1], sys.argv[2].split(","), \\
        int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
    store = Store(path, durable=durable)
    day0 = dt.date(2023, 12, 1)
    for g in range(first, last + 1):
        dates = [day0 + dt.timedelta(days=i) for i in range(g * 3)]
        rows = [(s, d) for s in symbols for d in dates]
        n = len(rows)
        store.write(pa.table({
            "symbol": [s for s, _ in rows],
            "market": pa.array([int(s[:2] == "sh") for s, _ in rows], pa.uint8()),
            "code": [s[2:] for s, _ in rows], "date": [d for _, d in rows],
            "open": [float(g)] * n, "high": [float(g)] * n, "low": [float(g)] * n,
            "close": [float(g)] * n, "volume": [1.0] * n, "amount": [1.0] * n}))
        if g % 4 == 0:
            store.compact()
        if g % 6 == 0:
            store.vacuum()
        print(g, flush=True)
""")


def start_writer(path, symbols, first, last, durable=True):
    return subprocess.Popen([sys.executable, "-c", WRITER, str(path), ",".join(symbols),
                             str(first), str(last), "1" if durable else "0"],
                            stdout=subprocess.PIPE, text=True)


def generation_of(table, symbols):
    """The one generation a read shows (asserting it is whole)."""
    t = pa.table(table)
    closes = set(t["close"].to_pylist())
    assert len(closes) <= 1, f"two generations mixed: closes {sorted(closes)}"
    if not closes:
        return 0
    g = int(closes.pop())
    assert len(t) == len(symbols) * g * 3, f"generation {g} with {len(t)} rows"
    return g


def test_writers_killed_at_any_moment_leave_a_whole_generation(tmp_path):
    symbols = ["sh600000", "sh600001", "sh600002"]
    path = tmp_path / "s"
    Store(path)
    seen = 0
    for round_ in range(6):
        # Each writer goes on from the generation the store holds: one that
        # began again at 1 would rewrite fewer days than are stored.
        proc = start_writer(path, symbols, seen + 1, seen + 40)
        time.sleep(0.15 + 0.07 * round_)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        store = Store(path)
        assert store.check() == []
        g = generation_of(store.bars(), symbols)
        assert g >= seen
        seen = g
    proc = start_writer(path, symbols, seen + 1, seen + 2)
    assert proc.wait(timeout=60) == 0
    assert generation_of(Store(path).bars(), symbols) == seen + 2
    Store(path).vacuum()
    assert Store(path).check() == []


def test_a_reader_beside_a_writer_sees_whole_generations_in_order(tmp_path):
    symbols = ["sz000001", "sz000002"]
    path = tmp_path / "s"
    reader = Store(path)
    # The reader's first read imports what reads need (half a second):
    # done before the writer starts, or the writer may be through first.
    reader.bars()
    proc = start_writer(path, symbols, 1, 30, durable=False)
    seen, last = set(), 0
    try:
        while proc.poll() is None:
            g = generation_of(reader.bars(), symbols)
            assert g >= last
            last = g
            seen.add(g)
    finally:
        proc.kill()
        proc.wait()
    assert generation_of(reader.bars(), symbols) == 30
    assert len(seen) > 3  # the reader did run beside the writer


def test_two_writers_both_land(tmp_path):
    path = tmp_path / "s"
    Store(path)
    one = start_writer(path, ["sh600000", "sh600001"], 1, 8)
    two = start_writer(path, ["sz000001"], 1, 8)
    assert one.wait(timeout=60) == 0 and two.wait(timeout=60) == 0
    store = Store(path)
    assert store.check() == []
    t = pa.table(store.bars())
    assert store.symbols() == ["sh600000", "sh600001", "sz000001"]
    assert set(t["close"].to_pylist()) == {8.0} and len(t) == 3 * 8 * 3


def test_a_second_writer_waits_for_the_lock(tmp_path):
    import fcntl

    path = tmp_path / "s"
    Store(path)
    fd = os.open(path / "pelqo-store.lock", os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        proc = start_writer(path, ["sh600000"], 1, 1)
        time.sleep(0.5)
        assert proc.poll() is None and len(Store(path).bars()) == 0
    finally:
        os.close(fd)
    assert proc.wait(timeout=60) == 0
    assert len(Store(path).bars()) == 3


def test_a_forked_child_commits_after_its_parent_did(tmp_path):
    # The parent's commit started the threads that sync files; a child
    # forked from it has none of them and must start its own.
    store = Store(tmp_path / "s")
    one = pa.table({"symbol": ["sh600000"], "market": pa.array([1], pa.uint8()),
                    "code": ["600000"], "date": [dt.date(2024, 1, 2)], "open": [1.0],
                    "high": [1.0], "low": [1.0], "close": [1.0], "volume": [1.0],
                    "amount": [1.0]})
    store.write(one)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            store.write(one.set_column(3, "date", pa.array([dt.date(2024, 1, 3)])))
            code = 0
        finally:
            os._exit(code)
    deadline = time.monotonic() + 30
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    if done[0] == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the child's commit never ended")
    assert os.waitstatus_to_exitcode(done[1]) == 0
    assert len(Store(tmp_path / "s").bars()) == 2
