"""read_daily_bars / read_minute_bars against files written here with struct."""

import os
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction
from pathlib import Path

import pytest

from pelqo._core import read_daily_bars, read_minute_bars


DAY = struct.Struct("<5IfI4x")  # date, open, high, low, close, amount, volume, reserved
MINUTE = struct.Struct("<HH5fI4x")  # date bits, minutes, open, high, low, close, amount, volume
DAILY_KEYS = ["date", "open", "high", "low", "close", "amount", "volume"]
MINUTE_KEYS = ["datetime", "open", "high", "low", "close", "amount", "volume"]


def f32(x):
    """The value a 32-bit float field holds, widened back to a Python float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def scaled(value, coeff):
    """A daily integer field as the readers scale it: the correctly rounded
    double of value / k when coeff's reciprocal is a whole number k (taken
    from exact fractions here), else value * coeff."""
    coeff = float(coeff)
    k = 1 / coeff if coeff else 0.0
    if k and k.is_integer() and 1 / k == coeff:
        return float(Fraction(value) / Fraction(int(k)))
    return value * coeff


def day(date=20240315, open_=1234, high=1300, low=1200, close=1250, amount=0.1, volume=123400):
    return DAY.pack(date, open_, high, low, close, amount, volume)


def minute(date=0xA13B, time=575, open_=10.1, high=10.5, low=9.9, close=10.25, amount=1e6,
           volume=4200):
    return MINUTE.pack(date, time, open_, high, low, close, amount, volume)


@pytest.fixture
def write(tmp_path):
    def write(data, name="bars.bin"):
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)

    return write


def run_child(code, **kwargs):
    """Runs `code` in a fresh interpreter that imports this checkout."""
    env = dict(os.environ)  # conftest points PYTHONPATH at the package under test
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60, **kwargs)


def failure(call, path):
    try:
        call(path)
    except OSError as e:
        return f"{type(e).__name__} {e}"
    return "no failure"


def in_unprivileged_child(fn):
    """Runs fn() in a forked child as nobody (root ignores file modes) and
    returns what it returned, one text per line."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            os.write(write_end, "\n".join(fn()).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as r:
        out = r.read().decode()
    os.waitpid(pid, 0)
    return out.splitlines()


class TestDailyRecords:
    def test_one_record_exact_dict(self, write):
        (bar,) = read_daily_bars(write(day()))
        assert list(bar) == DAILY_KEYS
        assert bar == {"date": "2024-03-15", "open": 12.34, "high": 13.0, "low": 12.0,
                       "close": 12.5, "amount": f32(0.1), "volume": 1234.0}
        assert bar["open"] == 12.34 and bar["close"] == 12.5 and bar["volume"] == 1234.0
        assert all(type(bar[k]) is float for k in DAILY_KEYS[1:])

    @pytest.mark.parametrize("args, kwargs, price, vol", [
        ((), {}, 0.01, 0.01),
        ((0.001,), {}, 0.001, 0.01),
        ((0.001, 1.0), {}, 0.001, 1.0),
        ((), {"vol_coeff": 1.0}, 0.01, 1.0),
        ((), {"vol_coeff": 2, "price_coeff": 1}, 1, 2),
        ((3,), {"vol_coeff": 0}, 3, 0),
        ((0.3,), {"vol_coeff": 0.25}, 0.3, 0.25),
        ((-0.01,), {"vol_coeff": 1e-4}, -0.01, 1e-4),
    ])
    def test_coefficients(self, write, args, kwargs, price, vol):
        (bar,) = read_daily_bars(write(day()), *args, **kwargs)
        assert bar["open"] == scaled(1234, price) and type(bar["open"]) is float
        assert bar["high"] == scaled(1300, price)
        assert bar["volume"] == scaled(123400, vol) and type(bar["volume"]) is float
        assert bar["amount"] == f32(0.1)  # never scaled

    @pytest.mark.parametrize("value, coeff, want", [
        (1045, 0.01, 10.45),  # 1045 * 0.01 would be 10.450000000000001
        (1, 0.001, 0.001),
        (123456789, 0.001, 123456.789),
        (7, 1.0, 7.0),
        (10, 0.1, 1.0),
        (1045, 0.02, 20.9),  # 1/0.02 is 50, whole as well
        (1045, 0.3, 1045 * 0.3),  # not a whole reciprocal: multiplied
    ])
    def test_whole_reciprocal_coefficients_divide(self, write, value, coeff, want):
        (bar,) = read_daily_bars(write(day(open_=value, volume=value)), coeff, coeff)
        assert bar["open"] == want and bar["volume"] == want

    def test_fields_are_unsigned(self, write):
        top = 0xFFFFFFFF
        (bar,) = read_daily_bars(write(day(top, top, top, 0x80000000, top, -2.5, top)), 1.0, 1.0)
        assert bar == {"date": "429496-72-95", "open": 4294967295.0, "high": 4294967295.0,
                       "low": 2147483648.0, "close": 4294967295.0, "amount": -2.5,
                       "volume": 4294967295.0}

    @pytest.mark.parametrize("date, text", [
        (0, "0-00-00"),
        (101, "0-01-01"),
        (20240315, "2024-03-15"),
        (19991231, "1999-12-31"),
        (20241399, "2024-13-99"),
        (123456789, "12345-67-89"),
    ])
    def test_date_text(self, write, date, text):
        assert read_daily_bars(write(day(date=date)))[0]["date"] == text


class TestMinuteRecords:
    def test_one_record_exact_dict(self, write):
        (bar,) = read_minute_bars(write(minute()))
        assert list(bar) == MINUTE_KEYS
        assert bar == {"datetime": "2024-03-15 09:35", "open": f32(10.1), "high": f32(10.5),
                       "low": f32(9.9), "close": f32(10.25), "amount": f32(1e6), "volume": 4200.0}
        assert type(bar["volume"]) is float

    @pytest.mark.parametrize("date, time, text", [
        # The word is (year - 2004) * 2048 + month * 100 + day, as on the wire.
        (0xA13B, 575, "2024-03-15 09:35"),
        (20 * 2048 + 102, 0, "2024-01-02 00:00"),
        (20 * 2048 + 1231, 1439, "2024-12-31 23:59"),
        (0, 60, "2004-00-00 01:00"),
        (2047, 0, "2004-20-47 00:00"),  # digits as they are
        (0xFFFF, 0xFFFF, "2035-20-47 1092:15"),
    ])
    def test_datetime_text(self, write, date, time, text):
        assert read_minute_bars(write(minute(date=date, time=time)))[0]["datetime"] == text

    def test_volume_is_unsigned_and_unscaled(self, write):
        (bar,) = read_minute_bars(write(minute(volume=0xFFFFFFFF)))
        assert bar["volume"] == 4294967295.0


@pytest.mark.parametrize("size, count", [(0, 0), (1, 0), (31, 0), (32, 1), (63, 1), (64, 2),
                                         (70, 2)])
def test_record_count_ignores_a_truncated_tail(write, size, count):
    data = (day() * 3)[:size]
    assert read_daily_bars(write(data)) == read_daily_bars(write(day() * 3))[:count]
    data = (minute() * 3)[:size]
    assert len(read_minute_bars(write(data))) == count


def canonical(rows):
    """Dicts as (key, text or float bits) tuples: NaN payloads compare by bits."""
    bits = struct.Struct("<d").pack
    return [tuple((k, v if isinstance(v, str) else bits(v)) for k, v in r.items()) for r in rows]


# Past 1 MiB of records, so the walk goes beyond the pages it hands back.
@pytest.mark.parametrize("records", [1000, 70_000])
def test_random_files_match_an_independent_reader(write, records):
    import random

    raw = random.Random(records).randbytes(32 * records + 17)
    whole = raw[:32 * records]
    got = read_daily_bars(write(raw, "d.day"), 0.001, 100)
    want = [{"date": f"{d // 10000}-{d % 10000 // 100:02d}-{d % 100:02d}",
             "open": scaled(o, 0.001), "high": scaled(h, 0.001), "low": scaled(lo, 0.001),
             "close": scaled(c, 0.001), "amount": a, "volume": v * 100.0}
            for d, o, h, lo, c, a, v in DAY.iter_unpack(whole)]
    assert canonical(got) == canonical(want)

    got = read_minute_bars(write(raw, "m.lc5"))
    want = [{"datetime": f"{d // 2048 + 2004}-{d % 2048 // 100:02d}-{d % 2048 % 100:02d} "
                         f"{t // 60:02d}:{t % 60:02d}",
             "open": o, "high": h, "low": lo, "close": c, "amount": a, "volume": float(v)}
            for d, t, o, h, lo, c, a, v in MINUTE.iter_unpack(whole)]
    assert canonical(got) == canonical(want)


def test_results_are_fresh_objects(write):
    path = write(day())
    first = read_daily_bars(path)
    first[0]["date"] = "changed"
    del first[0]["open"]
    first[0]["extra"] = 1
    again = read_daily_bars(path)
    assert list(again[0]) == DAILY_KEYS and again[0]["date"] == "2024-03-15"


class TestFailures:
    @pytest.mark.parametrize("name", ["missing.day", "a\x00b", "dangling"])
    def test_not_found_keeps_the_path(self, tmp_path, name):
        (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
        path = str(tmp_path / name)
        for call in (read_daily_bars, read_minute_bars):
            with pytest.raises(FileNotFoundError) as e:
                call(path)
            assert str(e.value) == "File not found: " + path
            assert e.value.errno is None

    def test_nul_does_not_cut_the_path(self, write):
        path = write(day())
        with pytest.raises(FileNotFoundError):
            read_daily_bars(path + "\x00ignored")

    @pytest.mark.parametrize("kind, message", [
        ("directory", "Cannot open file: Is a directory (os error 21)"),
        ("procfs", "Cannot mmap file: No such device (os error 19)"),
        ("fifo", "Cannot mmap file: No such device (os error 19)"),  # opened without blocking
    ])
    def test_open_and_map_failures(self, tmp_path, kind, message):
        path = {"directory": str(tmp_path), "procfs": "/proc/self/status",
                "fifo": str(tmp_path / "pipe")}[kind]
        if kind == "fifo":
            os.mkfifo(path)
        for call in (read_daily_bars, read_minute_bars):
            with pytest.raises(OSError) as e:
                call(path)
            assert type(e.value) is OSError and str(e.value) == message

    @pytest.mark.skipif(os.geteuid() != 0, reason="drops root privileges in a child")
    def test_permissions(self):
        # Root reads everything, so the reading happens in a child without privileges.
        # A directory that cannot be searched hides the file from stat: not found.
        with tempfile.TemporaryDirectory() as top:
            os.chmod(top, 0o755)
            unreadable = Path(top, "unreadable.day")
            unreadable.write_bytes(day())
            os.chmod(unreadable, 0o600)
            closed = Path(top, "closed")
            closed.mkdir(mode=0o700)
            hidden = closed / "hidden.day"
            hidden.write_bytes(day())
            lines = in_unprivileged_child(lambda: [
                failure(call, path)
                for path in (str(unreadable), str(hidden))
                for call in (read_daily_bars, read_minute_bars)])
        assert lines == ["OSError Cannot open file: Permission denied (os error 13)"] * 2 + \
            [f"FileNotFoundError File not found: {hidden}"] * 2

    @pytest.mark.parametrize("call, args, kwargs, cls, message", [
        (read_daily_bars, (b"/x.day",), {}, TypeError,
         "argument 'filepath': 'bytes' object cannot be cast as 'str'"),
        (read_minute_bars, (Path("/x.lc1"),), {}, TypeError,
         "argument 'filepath': 'PosixPath' object cannot be cast as 'str'"),
        (read_daily_bars, ("/missing", 0.1, "2"), {}, TypeError, "argument 'vol_coeff': "),
        (read_daily_bars, ("/missing",), {"vol_coeff": None, "price_coeff": "x"}, TypeError,
         "argument 'price_coeff': "),
        (read_daily_bars, (1, None), {}, TypeError, "argument 'filepath': "),
        (read_daily_bars, ("\udc80",), {}, UnicodeEncodeError, ""),
    ])
    def test_argument_errors_come_before_the_file(self, call, args, kwargs, cls, message):
        with pytest.raises(cls) as e:
            call(*args, **kwargs)
        assert type(e.value) is cls and str(e.value).startswith(message)

    def test_keyword_filepath(self, write):
        assert read_minute_bars(filepath=write(minute())) == read_minute_bars(write(minute()))


def held_by_process(path):
    """Open descriptors and mappings of this process that refer to `path`."""
    fds = [fd for fd in os.listdir("/proc/self/fd")
           if os.path.realpath(f"/proc/self/fd/{fd}") == path]
    maps = [line for line in Path("/proc/self/maps").read_text().splitlines()
            if line.endswith(path)]
    return fds + maps


class TestResourcesReleased:
    @pytest.mark.parametrize("call", [read_daily_bars, read_minute_bars])
    def test_after_success_and_failure(self, write, tmp_path, call):
        path = write(day() * 4)
        assert len(call(path)) == 4
        assert held_by_process(path) == []
        with pytest.raises(OSError):
            call(str(tmp_path))
        assert held_by_process(str(tmp_path)) == []

    @pytest.mark.parametrize("name", ["read_daily_bars", "read_minute_bars"])
    def test_after_running_out_of_memory_while_building(self, tmp_path, name):
        # A child with a tight address-space limit: the file maps, but its
        # dicts do not fit, so the build fails half-way.
        path = tmp_path / "big.bin"
        path.write_bytes(day() * 200_000)
        code = f"""
import os, resource
from pathlib import Path
from pelqo._core import {name} as call
path = {str(path)!r}
def held():
    fds = [fd for fd in os.listdir("/proc/self/fd")
           if os.path.realpath(f"/proc/self/fd/{{fd}}") == path]
    maps = [l for l in Path("/proc/self/maps").read_text().splitlines() if l.endswith(path)]
    return fds + maps
size = int(Path("/proc/self/statm").read_text().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + (48 << 20), resource.RLIM_INFINITY))
try:
    call(path)
    print("built")
except MemoryError:
    print("MemoryError", held())
"""
        out = run_child(code)
        assert out.returncode == 0, out.stderr
        if out.stdout.strip() == "built":
            pytest.skip("the address-space limit did not bite (a sanitizer build reserves its own)")
        assert out.stdout.strip() == "MemoryError []"
