"""examples/parallel_bars.py (bars of many securities from worker processes,
each with a client of its own) and the runnable code of the guides, against
the simulator's data set."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import pelqo
from pelqo.testing import QuoteSimulator, dataset

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
PELQO_ROOT = str(Path(pelqo.__file__).resolve().parent.parent)


def run_example(name: str, *args: str) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, PYTHONPATH=PELQO_ROOT)
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True,
                          text=True, timeout=60, env=env)


@pytest.fixture
def parallel_bars(monkeypatch):
    # Worker processes import the example by name, so it must be on the path
    # they inherit.
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import parallel_bars

    return parallel_bars


def test_parallel_fetch_equals_one_client(parallel_bars):
    securities = list(dataset.SECURITIES) + [(0, "999999")]  # the last one is unknown
    with QuoteSimulator(dataset=True) as sim:
        fetched = parallel_bars.fetch_all(sim.address, sim.port, securities, category=0,
                                          count=50, workers=3)
        client = pelqo.ZelClient()
        client.connect(sim.address, sim.port)
        serial = {(m, c): client.get_security_bars(0, m, c, 0, 50) for m, c in securities}
        client.disconnect()
    assert list(fetched) == securities
    assert fetched == serial
    assert [len(bars) for bars in fetched.values()] == [50] * 4 + [0]


def test_script_prints_a_row_per_security():
    done = run_example("parallel_bars.py", "--workers", "2")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    for sec in dataset.SECURITIES.values():
        close = dataset.bars(sec, 9)[-1].close / 1000
        assert f"{sec.market:>6}  {sec.code:<6}    100  " in done.stdout
        assert any(line.split()[1] == sec.code and line.split()[-1] == f"{close:.3f}"
                   for line in lines[1:-1])
    assert lines[-1].startswith("4 securities with 2 worker processes in ")


def test_a_refused_connection_is_one_line(closed_port):
    port = closed_port()
    done = run_example("parallel_bars.py", "--server", f"127.0.0.1:{port}", "0:000001")
    assert done.returncode == 1
    assert "Traceback" not in done.stderr
    assert done.stderr.splitlines() == [
        "parallel_bars: ConnectionError: Connect failed: Connection refused (os error 111)"]


def guide_blocks():
    # ```python blocks run as they stand; ```py blocks are sketches with
    # placeholders (IP, PORT, PATH) and are not run.
    for guide in ("README.md", "docs/testing.md"):
        text = (ROOT / guide).read_text(encoding="utf-8")
        for i, block in enumerate(re.findall(r"```python\n(.*?)```", text, re.S)):
            yield pytest.param(block, id=f"{guide}#{i}")


@pytest.mark.parametrize("block", guide_blocks())
def test_guide_code_runs(block, capsys):
    exec(compile(block, "<guide>", "exec"), {})
