"""pelqo watch: a CSV block per tick into a pipe, a refreshed table on a
terminal, one-line refusals, and Ctrl-C as the way it ends."""

from __future__ import annotations

import csv
import io
import os
import pty
import select
import signal
import subprocess
import sys
import time

import pytest

from pelqo import ZelClient
from pelqo.testing import QuoteSimulator


@pytest.fixture(scope="module")
def sim():
    with QuoteSimulator(universe=30) as server:
        yield server


def command(sim, *args: str) -> list[str]:
    return [sys.executable, "-m", "pelqo", "watch", *args, "--server", f"{sim.address}:{sim.port}"]


def test_into_a_pipe_every_tick_is_a_csv_block_of_exact_values(sim):
    done = subprocess.run(command(sim, "sz000001", "600000.SH", "0:000002", "--every", "0.1",
                                  "--count", "3"), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == ""
    client = ZelClient()
    client.connect(sim.address, sim.port)
    expected = client.get_security_quotes([(0, "000001"), (1, "600000"), (0, "000002")])
    client.disconnect()
    header = list(expected[0])
    rows = list(csv.reader(io.StringIO(done.stdout)))
    blocks = [rows[i:i + 4] for i in range(0, len(rows), 4)]
    assert len(blocks) == 3
    for block in blocks:
        assert set(header) <= set(block[0])
        at = {name: block[0].index(name) for name in header}
        for record, row in zip(expected, block[1:]):
            assert {k: row[at[k]] for k in header} == {k: repr(v) if isinstance(v, float)
                                                       else str(v) for k, v in record.items()}


def test_what_did_not_arrive_is_named_by_symbol_on_stderr():
    with QuoteSimulator(universe=30, fail=[(0, "000001"), (0, "000002")]) as failing:
        done = subprocess.run(command(failing, "sz000001", "000002.SZ", "sh600000", "SH600000",
                                      "--every", "0.1", "--count", "2"),
                              capture_output=True, text=True, timeout=60)
    assert done.returncode == 0
    lines = done.stderr.splitlines()
    assert len(lines) == 2
    for line in lines:
        assert "2 of 3 securities did not arrive: sz000001: " in line and "; sz000002: " in line
    rows = list(csv.reader(io.StringIO(done.stdout)))
    assert [row[0] for row in rows] == ["symbol", "sh600000"] * 2


def test_on_a_terminal_the_table_is_redrawn_until_ctrl_c(sim):
    leader, follower = pty.openpty()
    child = subprocess.Popen(command(sim, "sz000001", "sz000002", "--every", "0.1"),
                             stdout=follower, stderr=subprocess.PIPE, text=True)
    os.close(follower)
    seen = b""
    try:
        end = time.monotonic() + 30
        while seen.count(b"\x1b[H\x1b[2J") < 3 and time.monotonic() < end:
            if select.select([leader], [], [], 1)[0]:
                seen += os.read(leader, 65536)
        child.send_signal(signal.SIGINT)
        assert child.wait(10) == 0
        assert child.stderr.read() == ""
    finally:
        child.kill()
        child.wait()
        os.close(leader)
    screen = seen.decode().split("\x1b[H\x1b[2J")[2]
    lines = screen.splitlines()
    assert "2 of 2 securities" in lines[0] and "lag" in lines[0]
    assert lines[1].split()[:3] == ["symbol", "price", "last_close"]
    assert [line.split()[0] for line in lines[3:5]] == ["sz000001", "sz000002"]


@pytest.mark.parametrize("args, message", [
    (["sh60003"], "expected a security such as sh600036, 600036.SH or 1:600036, not 'sh60003'"),
    (["sh600000", "--every", "0"], "expected a positive number of seconds, not '0'"),
    ([], "no securities: give SYMBOL ... or --file FILE"),
])
def test_refusals_are_one_line(sim, args, message):
    done = subprocess.run(command(sim, *args), capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert len(done.stderr.splitlines()) == 1 and message in done.stderr
