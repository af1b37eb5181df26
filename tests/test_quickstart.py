"""examples/quickstart.py, run as a user runs it: on the built-in simulator,
against a server given with --server, and against servers that fail."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import pelqo
from pelqo.testing import Close, QuoteSimulator, Reply, dataset

QUICKSTART = Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"


def run_quickstart(*args: str) -> subprocess.CompletedProcess[str]:
    # The example imports the same pelqo as this test, built or installed.
    env = dict(os.environ, PYTHONPATH=str(Path(pelqo.__file__).resolve().parent.parent))
    return subprocess.run([sys.executable, str(QUICKSTART), *args], capture_output=True,
                          text=True, timeout=60, env=env)


def test_runs_every_call_on_the_simulator():
    done = run_quickstart()
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    out = done.stdout
    for title in ("daily bars of 1 600036 (category 9)", "5-minute bars of 1 600036 (category 0)",
                  "quotes", "price ladder of 0 000001", "last ticks of 1 600036",
                  "ex-rights and ex-dividend events of 1 600036", "finance summary of 1 600036",
                  "company information of 1 600036", "ping_servers, fastest first",
                  "read_daily_bars('600036.day')", "read_minute_bars('600036.lc5')"):
        assert f"\n{title}" in out
    # Values the data set serves, found in the tables.
    for sec in dataset.SECURITIES.values():
        price = dataset.quote_values(sec)["price"] / 100
        assert any(line.split()[:3] == [str(sec.market), sec.code, f"{price:g}"]
                   for line in out.splitlines())
    report_file = next(iter(dataset.report_files()))
    size = len(dataset.report_files()[report_file])
    assert f"report file {report_file}: {size} bytes" in out
    assert "公司概况" in out and "招商银行" in out
    assert "100 daily and 100 5-minute bars read back" in out
    assert "the same as fetched" in out and "NOT" not in out
    # One listener was closed before the probe; it comes last.
    rows = out.split("ping_servers, fastest first")[1].split("\n\n")[0].splitlines()[3:]
    latencies = [int(row.split()[-1]) for row in rows]
    assert len(latencies) == 4
    assert latencies[-1] == 9999 and max(latencies[:-1]) < 9999


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_runs_against_a_server_given_by_address(host):
    with QuoteSimulator(host=host, dataset=True) as sim:
        done = run_quickstart("--server", f"{sim.address}:{sim.port}")
        packets = sim.request_packets()
    assert done.returncode == 0, done.stderr
    assert f"connected to {sim.address}:{sim.port}" in done.stdout
    assert "started the simulator" not in done.stdout
    assert len(packets) > 10


def test_a_server_without_data_gives_empty_tables():
    with QuoteSimulator() as sim:  # answers every request with an empty body
        done = run_quickstart("--server", f"{sim.address}:{sim.port}")
    assert done.returncode == 0, done.stderr
    assert "report file" in done.stdout and ": 0 bytes" in done.stdout
    assert "0 daily and 0 5-minute bars read back" in done.stdout


def one_line_failure(done: subprocess.CompletedProcess[str]) -> str:
    assert done.returncode == 1
    assert "Traceback" not in done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    return lines[0]


@pytest.mark.parametrize("address, reason", [
    ("127.0.0.1:{closed}", "Connect failed: Connection refused (os error 111)"),
    ("localhost:7709", "Invalid address 'localhost:7709': invalid socket address syntax"),
])
def test_a_failed_connect_is_one_line(address, reason, closed_port):
    address = address.format(closed=closed_port())
    line = one_line_failure(run_quickstart("--server", address))
    assert line == f"quickstart: cannot connect to {address}: {reason}"


@pytest.mark.parametrize("action, reason", [
    (Close(), "OSError: failed to fill whole buffer"),
    (Reply(b"not a zlib stream", clen=17, ulen=100), "OSError: corrupt deflate stream"),
])
def test_a_failed_request_names_the_call(action, reason):
    with QuoteSimulator(dataset=True) as sim:
        sim.script(action)
        line = one_line_failure(run_quickstart("--server", f"{sim.address}:{sim.port}"))
    assert line == f"quickstart: get_security_bars failed: {reason}"
