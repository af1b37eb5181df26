"""CSV and JSON export of a 2.67 M-row bars table (534 files of 5,000 daily
records), the native writer side by side with the Python writer it
replaced (every value a Python object through the csv and json modules),
in one run with interleaved rounds: the median of the per-round ratios
(target: CSV >= 10x), the bytes of both compared, and the peak memory of
each export in a child process of its own beside the table's size (target:
the native export's peak under 1.5x the table).

    PYTHONPATH=. python bench/bench_export.py [--quick]
"""

import hashlib
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))

import numpy as np  # noqa: E402

import pelqo  # noqa: E402
from bench_tables import interleaved, ratio, write_day_file  # noqa: E402
from pelqo._export import Rows, write, write_csv, write_json  # noqa: E402
from pelqo._output_file import write_output  # noqa: E402

RECORDS = 5000


def python_writer(table, fmt, path):
    """The writer the command line used before: the table as Python rows."""
    rows = Rows.from_table(table)
    write_output(path, lambda f: (write_csv if fmt == "csv" else write_json)(rows, f), binary=False)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


PEAK_CHILD = r"""
import sys, pelqo
sys.path.insert(0, sys.argv[4])
from bench_export import python_writer
from bench_tables import status, table_bytes
from pelqo._export import write

before = status("VmRSS")
t = pelqo.read_bars(sys.argv[1], kind="day")
size = table_bytes(t)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak from here on
(write if sys.argv[3] == "native" else python_writer)(t, "csv", sys.argv[2])
print(size, status("VmHWM") - before)
"""


def peak(root, out, writer):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    got = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(root), out, writer,
                          os.path.dirname(os.path.abspath(__file__))],
                         capture_output=True, text=True, env=env, check=True).stdout.split()
    return int(got[0]), int(got[1])


def main():
    quick = "--quick" in sys.argv
    files = 54 if quick else 534
    rounds = 2 if quick else 3
    rng = np.random.default_rng(5)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "vipdoc"
        template = os.path.join(tmp, "template.day")
        write_day_file(template, RECORDS, rng)
        data = Path(template).read_bytes()
        for i in range(files):
            market = "sh" if i % 2 else "sz"
            folder = root / market / "lday"
            folder.mkdir(parents=True, exist_ok=True)
            (folder / f"{market}{600000 + i if market == 'sh' else i:06d}.day").write_bytes(data)
        table = pelqo.read_bars(root, kind="day")
        print(f"{len(table)} rows x {len(table.columns)} columns")
        for fmt in ("csv", "json"):
            old, new = os.path.join(tmp, f"old.{fmt}"), os.path.join(tmp, f"new.{fmt}")
            times = interleaved(rounds if fmt == "csv" else 1,
                                python=lambda: python_writer(table, fmt, old),
                                native=lambda: write(table, fmt, new))
            same = digest(old) == digest(new)
            print(f"{fmt.upper()} ({os.path.getsize(new) / 1e6:.0f} MB):")
            print(f"  native writer   {min(times['native']):8.3f} s")
            print(f"  Python writer   {min(times['python']):8.3f} s")
            target = "  (target >= 10x)" if fmt == "csv" else ""
            print(f"  ratio           {ratio(times, 'python', 'native'):8.1f}x{target}")
            if fmt == "csv":
                print(f"  bytes           {'identical' if same else 'DIFFERENT'}")
            else:
                print(f"  bytes           {'identical' if same else 'different'} (NaN spelling "
                      f"aside, the data has none)")
            os.unlink(old)
            os.unlink(new)
        del table
        out = os.path.join(tmp, "peak.csv")
        for writer in ("native", "python"):
            size, grown = peak(root, out, writer)
            target = "  (target < 1.5x)" if writer == "native" else ""
            print(f"  peak RSS, table read + {writer} CSV export {grown / 1e6:8.1f} MB for a table "
                  f"of {size / 1e6:.1f} MB: {grown / size:.2f}x{target}")


if __name__ == "__main__":
    main()
