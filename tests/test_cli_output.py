"""Where the pelqo command writes: a regular file appears whole or not at
all (also when SIGTERM or SIGHUP ends the write), a device or a pipe is
written into and stays what it is, a symbolic link or a read-only file is
never replaced, '-' and /dev/stdout are standard output, and every failure
is one line naming the target."""

from __future__ import annotations

import os
import signal
import stat
import struct
import subprocess
import sys
import threading
import time

import pytest

from test_cli import one_line, pelqo_command, run


def day_file(path, records=3):
    path.write_bytes(struct.pack("<IIIIIfII", 20240315, 1045, 1100, 1000, 1050, 1e6, 10000, 0)
                     * records)
    return str(path)


def as_csv(capsys, path):
    """What `pelqo read PATH --format csv` prints."""
    status, out, err = run(capsys, "read", path, "--format", "csv")
    assert status == 0, err
    return out


def test_a_regular_file_is_replaced_whole(capsys, tmp_path):
    out = tmp_path / "out.csv"
    out.write_text("old")
    source = day_file(tmp_path / "a.day")
    status, _, err = run(capsys, "read", source, "-o", str(out))
    assert status == 0, err
    assert out.read_text() == as_csv(capsys, source)
    assert sorted(os.listdir(tmp_path)) == ["a.day", "out.csv"]


@pytest.mark.parametrize("target", ["-", "/dev/stdout"])
def test_dash_and_dev_stdout_are_standard_output(tmp_path, target):
    source = day_file(tmp_path / "a.day")
    done = pelqo_command("read", source, "-o", target)
    assert done.returncode == 0, done.stderr
    assert done.stdout == pelqo_command("read", source, "--format", "csv").stdout != ""


def test_a_device_is_written_into_and_stays_a_device(capsys, tmp_path):
    node = tmp_path / "null"
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # what /dev/null is
    except PermissionError:
        pytest.skip("cannot make a device node here")
    status, _, err = run(capsys, "read", day_file(tmp_path / "a.day"), "-o", str(node))
    assert status == 0, err
    assert stat.S_ISCHR(os.lstat(node).st_mode)
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".part")]


def test_a_pipe_is_written_into(capsys, tmp_path):
    fifo = tmp_path / "pipe.csv"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_text()))
    reader.start()
    source = day_file(tmp_path / "a.day")
    status, _, err = run(capsys, "read", source, "-o", str(fifo))
    reader.join(10)
    assert status == 0, err
    assert got == [as_csv(capsys, source)] and stat.S_ISFIFO(os.lstat(fifo).st_mode)


@pytest.mark.parametrize("make, says", [
    (lambda p: (p.with_name("real.csv").write_text("kept"), p.symlink_to("real.csv")),
     "is a symbolic link: not replaced"),
    (lambda p: (p.write_text("kept"), p.chmod(0o444)), "is read-only: not replaced"),
    (lambda p: p.with_name("gone.csv").symlink_to(p.with_name("nothing")) or
     p.symlink_to("gone.csv"), "is a symbolic link: not replaced"),
], ids=["symlink", "read-only", "dangling-symlink"])
def test_links_and_read_only_files_are_never_replaced(capsys, tmp_path, make, says):
    out = tmp_path / "out.csv"
    make(out)
    before = {n: os.lstat(tmp_path / n) for n in os.listdir(tmp_path)}
    status, _, err = run(capsys, "read", day_file(tmp_path / "a.day"), "-o", str(out))
    assert one_line(status, err).startswith(f"pelqo read: {out} {says}")
    after = {n: os.lstat(tmp_path / n) for n in os.listdir(tmp_path) if n != "a.day"}
    assert {n: (s.st_ino, s.st_mode) for n, s in before.items()} == {
        n: (s.st_ino, s.st_mode) for n, s in after.items()}
    if (tmp_path / "real.csv").exists():
        assert (tmp_path / "real.csv").read_text() == "kept"


def test_a_failed_write_names_the_target(capsys, tmp_path):
    out = tmp_path / "no" / "such" / "out.csv"
    status, _, err = run(capsys, "read", day_file(tmp_path / "a.day"), "-o", str(out))
    line = one_line(status, err)
    assert line == f"pelqo read: cannot write {out}: No such file or directory"


# Parquet: pyarrow's threads are running when the temporary is created, and a
# signal sent to the process may be taken by any of them.
@pytest.mark.parametrize("signum, suffix", [
    (signal.SIGTERM, ".csv"), (signal.SIGHUP, ".csv"), (signal.SIGINT, ".csv"),
    (signal.SIGTERM, ".parquet"), (signal.SIGINT, ".parquet")])
def test_a_signal_during_the_write_leaves_no_part_file(tmp_path, signum, suffix):
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    source = day_file(tmp_path / "a.day", records=400_000)
    out = tmp_path / "out" / ("big" + suffix)
    out.parent.mkdir()
    proc = subprocess.Popen([sys.executable, "-m", "pelqo", "read", source, "-o", str(out)],
                            stderr=subprocess.PIPE, text=True)
    try:
        end = time.monotonic() + 30
        while not os.listdir(out.parent) and time.monotonic() < end:
            time.sleep(0.001)
        assert os.listdir(out.parent), "the write never began"
        proc.send_signal(signum)
        proc.wait(30)
    finally:
        proc.kill()
        proc.wait()
    # Had the write ended before the signal came, the file is whole.
    assert os.listdir(out.parent) in ([], [out.name])
    if os.listdir(out.parent) and suffix == ".csv":
        with open(out) as f:
            assert sum(1 for _ in f) == 400_001
    elif os.listdir(out.parent):
        import pyarrow.parquet

        assert pyarrow.parquet.read_table(out).num_rows == 400_000
    else:
        assert proc.returncode in (-signum, 128 + signum, 130)


def test_closed_standard_output_is_one_line():
    done = subprocess.run(
        ["bash", "-c", 'exec "$0" -m pelqo ping 127.0.0.1:1 >&-', sys.executable],
        capture_output=False, stderr=subprocess.PIPE, text=True, timeout=60)
    assert one_line(done.returncode, done.stderr) == (
        "pelqo ping: standard output is closed: give -o FILE")


def test_read_advice_uses_the_options_of_the_command(capsys, tmp_path):
    day_file(tmp_path / "sz000001.day")
    (tmp_path / "sh600000.lc5").write_bytes(bytes(32))
    status, _, err = run(capsys, "read", str(tmp_path))
    assert one_line(status, err) == ("pelqo read: the files hold both daily and minute bars: "
                                     "give --kind day or --kind minute")
