"""What read_bars reads: each file through one descriptor (a file replaced
while it is read comes back from one version), paths that are no regular
file refused as the dict readers refuse them, and a folder that holds only
the other kind of file named as such."""

from __future__ import annotations

import os
import struct
import subprocess
import sys
import time

import pytest

from pelqo import read_bars, read_daily_bars


def day_records(close: int, count: int) -> bytes:
    return struct.pack("<IIIIIfII", 20240315, 1000, 1100, 900, close, 1.0, 100, 0) * count


def test_a_file_replaced_while_it_is_read_is_never_mixed(tmp_path):
    # Two versions of a 4 MiB file (four work items of 1 MiB), told apart by
    # their close; a child process renames one or the other over the path
    # as fast as it can while the file is read again and again.
    path = tmp_path / "sz000001.day"
    versions = [tmp_path / "a", tmp_path / "b"]
    records = 4 * 32768
    for close, version in zip((1111, 2222), versions):
        version.write_bytes(day_records(close, records))
    path.write_bytes(versions[0].read_bytes())
    writer = subprocess.Popen([sys.executable, "-c", f"""
import os, shutil, sys, time
end = time.monotonic() + 30
i = 0
while time.monotonic() < end:
    part = {str(path)!r} + ".part"
    shutil.copyfile({[str(v) for v in versions]!r}[i % 2], part)
    os.replace(part, {str(path)!r})
    i += 1
"""])
    try:
        mixed = reads = 0
        end = time.monotonic() + 3
        while time.monotonic() < end:
            closes = read_bars(path, threads=4)["close"].to_numpy()
            reads += 1
            mixed += len(set(closes.tolist())) > 1
    finally:
        writer.kill()
        writer.wait()
    assert reads > 10 and mixed == 0


@pytest.mark.parametrize("path", ["/dev/null", "/dev/zero", "/proc/self/status", "fifo"])
def test_a_path_that_is_no_regular_file_raises_as_the_dict_reader(tmp_path, path):
    if path == "fifo":
        path = str(tmp_path / "sz000001.day")
        os.mkfifo(path)
    with pytest.raises(OSError) as from_table:
        read_bars(path, kind="day")
    assert type(from_table.value) is OSError
    assert str(from_table.value) == f"Cannot mmap file: No such device (os error 19): {path}"
    if path != "/dev/zero":  # the dict reader maps /dev/zero as an empty file
        with pytest.raises(OSError, match="^Cannot mmap file: No such device"):
            read_daily_bars(path)


def test_a_folder_of_the_other_kind_names_what_it_holds(tmp_path):
    for name in ("sz000001.lc5", "sh600000.lc5"):
        (tmp_path / name).write_bytes(bytes(32))
    with pytest.raises(ValueError, match="holds 2 minute bar files and no daily ones: "
                                         "pass kind='minute'"):
        read_bars(tmp_path, kind="day")
    assert len(read_bars(tmp_path, kind="minute")) == 2
