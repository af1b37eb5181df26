"""Bar files that another process changes while they are read.

The reader maps the file and walks the mapping. A file truncated underneath a
mapping raises SIGBUS on the next touch past its new end, which unguarded
ends the interpreter. Every read here runs in a child interpreter, so a crash is
a failed test and not a dead test run; the test process is the other program
that changes the file, once the child's walk is under way."""

import json
import os
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

RECORDS = 1 << 20          # 32 MiB of records; the walk takes a few hundred ms
STARTED = 48 << 20         # the child's memory growth that shows the walk is on
SHRANK = "Cannot read file: Input/output error (os error 5)"

DAY = struct.pack("<IIIIIfII", 20240315, 1234, 1300, 1200, 1250, 1.5e6, 123400, 0)
DAY_NEW = struct.pack("<IIIIIfII", 20240318, 2000, 2100, 1900, 2050, 2.5e6, 9900, 0)
MINUTE = struct.pack("<HHfffffII", 0xA13B, 575, 10.5, 10.75, 10.25, 10.5, 2e5, 1800, 0)

CHILD = r"""
import json, sys
import pelqo
call = getattr(pelqo, sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
try:
    rows = call(sys.argv[2])
except BaseException as e:
    print(json.dumps({"raised": type(e).__name__, "message": str(e)}), flush=True)
else:
    print(json.dumps({"count": len(rows), "first": rows[0], "last": rows[-1]}), flush=True)
"""


def rss(pid):
    return int(Path(f"/proc/{pid}/statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def read_while(call, path, change):
    """Runs `call(path)` in a child and applies `change()` once its walk is
    under way; returns the child's report."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, call, str(path)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        base = rss(child.pid)
        child.stdin.write("go\n")
        child.stdin.flush()
        deadline = time.monotonic() + 30
        while rss(child.pid) < base + STARTED:
            assert child.poll() is None and time.monotonic() < deadline, child.stderr.read()
        change()
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, f"child ended by signal/exit {child.returncode}: {err}"
    return json.loads(out)


def write(path, record, count=RECORDS):
    path.write_bytes(record * count)
    return path


@pytest.mark.parametrize("call, record", [("read_daily_bars", DAY), ("read_minute_bars", MINUTE)],
                         ids=["daily", "minute"])
# A cut inside the last page faults nowhere: the walk reads zeros there.
@pytest.mark.parametrize("new_size", [0, RECORDS * 32 // 2 + 7, RECORDS * 32 - 40],
                         ids=["empty", "half", "in-last-page"])
def test_truncated_while_read_is_an_error(tmp_path, call, record, new_size):
    for _ in range(3):
        path = write(tmp_path / "bars", record)
        report = read_while(call, path, lambda: os.truncate(path, new_size))
        if "count" not in report:
            break
        # The walk won the race (a loaded machine): a whole, unchanged result.
        assert report["count"] == RECORDS
    assert report == {"raised": "OSError", "message": SHRANK}


def test_replaced_by_rename_reads_the_old_file_whole(tmp_path):
    path = write(tmp_path / "bars.day", DAY)
    write(tmp_path / "new.day", DAY_NEW, 10)
    report = read_while("read_daily_bars", path,
                        lambda: os.replace(tmp_path / "new.day", path))
    assert report["count"] == RECORDS
    assert report["first"]["date"] == report["last"]["date"] == "2024-03-15"


def test_grown_while_read_keeps_the_size_taken_at_open(tmp_path):
    path = write(tmp_path / "bars.day", DAY)

    def append():
        with open(path, "ab") as f:
            f.write(DAY_NEW * 1000)

    report = read_while("read_daily_bars", path, append)
    assert report["count"] == RECORDS
    assert report["last"]["date"] == "2024-03-15"


def test_rewritten_in_place_is_an_error_or_a_whole_result(tmp_path):
    path = write(tmp_path / "bars.day", DAY)

    def rewrite():
        with open(path, "wb") as f:  # truncates, then writes new records
            f.write(DAY_NEW * RECORDS)

    report = read_while("read_daily_bars", path, rewrite)
    assert report in ({"raised": "OSError", "message": SHRANK},) or report["count"] == RECORDS


FOREIGN_FAULT = r"""
import faulthandler, mmap, os, sys
mode, day, other = sys.argv[1:]
if mode != "without":
    import pelqo
if mode == "enable-between":
    pelqo.read_daily_bars(day)
if mode != "no-faulthandler":
    faulthandler.enable()
if mode != "without":
    pelqo.read_daily_bars(day)
with open(other, "r+b") as f:
    m = mmap.mmap(f.fileno(), 8192)
    os.truncate(other, 0)
    m[5000]                          # a bus error that is not the reader's
print("survived")
"""


def foreign_fault(tmp_path, mode):
    day = write(tmp_path / "one.day", DAY, 4)
    other = tmp_path / "other"
    other.write_bytes(bytes(8192))
    return subprocess.run([sys.executable, "-c", FOREIGN_FAULT, mode, str(day), str(other)],
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("mode", ["no-faulthandler", "enable-first", "enable-between"])
def test_bus_errors_elsewhere_meet_the_handlers_they_would_without_pelqo(tmp_path, mode):
    done = foreign_fault(tmp_path, mode)
    if "AddressSanitizer: BUS" in done.stderr:
        return  # a sanitized run: the sanitizer's handler came first and reported it
    assert done.returncode == -signal.SIGBUS, done.stderr
    assert "survived" not in done.stdout
    # faulthandler reports once and then lets the default action end the
    # process, exactly as when pelqo was never imported.
    fatal = done.stderr.count("Fatal Python error: Bus error")
    if mode == "no-faulthandler":
        assert fatal == 0, done.stderr
    else:
        without = foreign_fault(tmp_path, "without")
        assert without.returncode == -signal.SIGBUS
        assert fatal == without.stderr.count("Fatal Python error: Bus error") == 1, done.stderr
