"""The pelqo command: its subcommands against the simulator (a server in its
own process), its output formats, its one-line failures and exit statuses."""

from __future__ import annotations

import csv
import io
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

import pelqo
from pelqo import cli
from pelqo.testing import QuoteSimulator, dataset

ROOT = Path(__file__).resolve().parent.parent


def pelqo_command(*args: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    # conftest points PYTHONPATH at the pelqo under test.
    return subprocess.run([sys.executable, "-m", "pelqo", *args], capture_output=True, text=True,
                          timeout=timeout)


def run(capsys, *args: str) -> tuple[int, str, str]:
    """The command in this process (the server is in its own)."""
    try:
        status = cli.main(list(args))
    except SystemExit as exc:  # --help, --version and usage errors
        status = exc.code if isinstance(exc.code, int) else 1
    out, err = capsys.readouterr()
    return status, out, err


def one_line(status: int, err: str, expected_status: int = 1) -> str:
    assert status == expected_status
    assert "Traceback" not in err
    lines = err.splitlines()
    assert len(lines) == 1, err
    return lines[0]


def png_size(path: Path) -> tuple[int, int]:
    """Width and height of a PNG, after checking its signature and the
    header chunk's CRC."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    length, kind = struct.unpack(">I4s", data[8:16])
    assert kind == b"IHDR" and length == 13
    (crc,) = struct.unpack(">I", data[29:33])
    assert crc == zlib.crc32(data[12:29])
    assert data.endswith(b"IEND\xaeB`\x82")
    return struct.unpack(">II", data[16:24])


@pytest.fixture(scope="module")
def server():
    with QuoteSimulator(dataset=True) as sim:
        yield f"{sim.address}:{sim.port}"


# --- the command line itself ---------------------------------------------------------


@pytest.mark.parametrize("command", [[], ["simulate"], ["ping"], ["chart"], ["read"], ["bars"],
                                     ["quotes"], ["ticks"], ["watch"], ["sync"], ["store"]])
def test_help_for_each_command(capsys, command):
    status, out, _ = run(capsys, *command, "--help")
    assert status == 0
    assert out.startswith(f"usage: pelqo {' '.join(command)}".rstrip())


@pytest.mark.parametrize("args, message", [
    (["ping", "1.2.3.4"], "pelqo ping: argument IP:PORT: expected IP:PORT or [IPv6]:PORT, "
                          "not '1.2.3.4' (see pelqo ping --help)"),
    (["chart", "1:600036"], "pelqo chart: the following arguments are required: -o/--output "
                            "(see pelqo chart --help)"),
    (["chart", "x.day", "-o", "x.png", "--from", "15.03.2024"],
     "pelqo chart: argument --from: expected YYYY-MM-DD or 'YYYY-MM-DD hh:mm', not '15.03.2024' "
     "(see pelqo chart --help)"),
    (["chart", "x.day", "-o", "x.png", "--from", "2023-13-45"],
     "pelqo chart: argument --from: '2023-13-45' is no calendar date or time "
     "(see pelqo chart --help)"),
    (["chart", "x.day", "-o", "x.png", "--to", "2024-03-15 24:00"],
     "pelqo chart: argument --to: '2024-03-15 24:00' is no calendar date or time "
     "(see pelqo chart --help)"),
    (["fetch"], "pelqo: argument COMMAND: invalid choice: 'fetch' (choose from 'simulate', "
                "'ping', 'read', 'bars', 'quotes', 'ticks', 'sync', 'store', 'chart', 'watch') "
                "(see pelqo --help)"),
    (["bars", "1:600036"], "pelqo bars: the following arguments are required: --server "
                           "(see pelqo bars --help)"),
    (["bars", "600036", "--server", "127.0.0.1:1"],
     "pelqo bars: argument SECURITY: expected a security such as sh600036, 600036.SH or 1:600036, "
     "not '600036' "
     "(see pelqo bars --help)"),
])
def test_a_malformed_command_line_is_one_line_and_status_1(capsys, args, message):
    status, _, err = run(capsys, *args)
    assert one_line(status, err, 1) == message


def test_python_dash_m_and_the_version():
    done = pelqo_command("--version")
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"pelqo {pelqo.__version__}\n"


# --- ping ------------------------------------------------------------------------------


def parse(fmt: str, out: str) -> list[dict[str, str]]:
    if fmt == "csv":
        return list(csv.DictReader(io.StringIO(out)))
    if fmt == "json":
        return [{k: str(v) for k, v in row.items()} for row in json.loads(out)]
    lines = out.splitlines()
    assert lines[-1] == f"({len(lines) - 3} rows)"
    names = lines[0].split()
    return [dict(zip(names, line.split())) for line in lines[2:-1]]


@pytest.mark.parametrize("fmt", ["csv", "json", "table"])
def test_ping_fastest_first_in_each_format(capsys, server, fmt, closed_port):
    closed = f"127.0.0.1:{closed_port()}"
    status, out, err = run(capsys, "ping", closed, server, "--format", fmt)
    assert status == 0, err
    rows = parse(fmt, out)
    assert [f"{r['ip']}:{r['port']}" for r in rows] == [server, closed]
    assert int(rows[0]["latency_ms"]) < 9999 and rows[1]["latency_ms"] == "9999"


def test_ping_reads_a_server_file_and_writes_by_suffix(capsys, server, tmp_path, closed_port):
    servers = tmp_path / "servers.txt"
    servers.write_text(f"# the simulator\n{server}  # here\n\n[::1]:{closed_port('::1')}\n")
    out_path = tmp_path / "ping.json"
    status, out, err = run(capsys, "ping", "--file", str(servers), "-o", str(out_path))
    assert (status, out, err) == (0, "", "")
    rows = json.loads(out_path.read_text())
    assert [r["ip"] for r in rows] == [server.rpartition(":")[0], "[::1]"]
    assert list(rows[0]) == ["ip", "port", "latency_ms"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ping.json", "servers.txt"]


def test_ping_to_parquet_reads_back_equal(capsys, server, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    status, _, err = run(capsys, "ping", server, "-o", str(tmp_path / "ping.parquet"))
    assert status == 0, err
    table = pq.read_table(tmp_path / "ping.parquet")
    ip, port = server.rsplit(":", 1)
    assert table.column_names == ["ip", "port", "latency_ms"]
    assert table.to_pylist()[0]["ip"] == ip and table.to_pylist()[0]["port"] == int(port)


@pytest.mark.parametrize("lines, message", [
    ("127.0.0.1:1\nlocalhost\n", "{path}, line 2: expected IP:PORT or [IPv6]:PORT, not 'localhost'"),
    # a byte order mark, as editors write one, is no part of the first word
    ("\ufefflocalhost\r\n", "{path}, line 1: expected IP:PORT or [IPv6]:PORT, not 'localhost'"),
    ("127.0.0.1:1 # \u4e2d\u6587\n".encode("gb18030"), "cannot read {path}: not UTF-8 text (byte 14)"),
    (None, "cannot read {path}: No such file or directory"),
    ("# nothing\n", "no servers: give IP:PORT ... or --file FILE"),
])
def test_ping_failures_are_one_line(capsys, tmp_path, lines, message):
    path = tmp_path / "servers.txt"
    if lines is not None:
        path.write_bytes(lines if isinstance(lines, bytes) else lines.encode())
    status, _, err = run(capsys, "ping", "--file", str(path))
    assert one_line(status, err) == f"pelqo ping: {message.format(path=path)}"


def test_parquet_without_pyarrow_says_which_extra(capsys, monkeypatch, tmp_path, closed_port):
    monkeypatch.setitem(sys.modules, "pyarrow", None)  # import pyarrow raises ImportError
    status, _, err = run(capsys, "ping", f"127.0.0.1:{closed_port()}", "-o",
                         str(tmp_path / "p.parquet"))
    assert one_line(status, err) == "pelqo ping: Parquet needs pyarrow: pip install 'pelqo[arrow]'"
    assert list(tmp_path.iterdir()) == []


def test_an_unknown_suffix_asks_for_a_format(capsys, tmp_path):
    status, _, err = run(capsys, "ping", "127.0.0.1:1", "-o", str(tmp_path / "p.xlsx"))
    assert one_line(status, err).startswith(
        f"pelqo ping: cannot tell the format of '{tmp_path / 'p.xlsx'}' from its suffix")


# --- simulate ----------------------------------------------------------------------------


def test_simulate_serves_until_ctrl_c():
    proc = subprocess.Popen([sys.executable, "-m", "pelqo", "simulate"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline()
        assert first.startswith("pelqo simulator listening on 127.0.0.1:"), proc.stderr.read()
        ip, port = first.split()[-1].rsplit(":", 1)
        client = pelqo.ZelClient()
        client.connect(ip, int(port))
        bars = client.get_security_bars(9, 1, "600036", 0, 3)
        client.disconnect()
        sec = dataset.SECURITIES[(1, "600036")]
        assert bars[-1]["close"] == dataset.bars(sec, 9)[-1].close / 1000
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
        assert proc.stderr.read() == ""
        # The server process has gone with it.
        with pytest.raises(ConnectionRefusedError), socket.create_connection((ip, int(port))):
            pass
    finally:
        proc.kill()
        proc.wait()


# --- chart -------------------------------------------------------------------------------


def write_day_file(path: Path, bars: list[dict]) -> None:
    """Bars as a .day file: prices in hundredths, volume in hundredths of a
    share, as read_daily_bars reads them by default."""
    with open(path, "wb") as f:
        for b in bars:
            date = int(b["datetime"][:10].replace("-", ""))
            f.write(struct.pack("<5IfI4x", date, *(round(b[k] * 100) for k in
                                                   ("open", "high", "low", "close")),
                                b["amount"], round(b["vol"] * 100) & 0xFFFFFFFF))


def test_chart_of_a_security_from_a_server(capsys, server, tmp_path):
    out = tmp_path / "chart.png"
    status, stdout, err = run(capsys, "chart", "1:600036", "--server", server, "--from",
                              "2024-01-02", "--to", "2024-02-29", "-o", str(out), "--size",
                              "640x480")
    assert status == 0, err
    assert png_size(out) == (640, 480)
    # The range in trading days of the data set, with the simulator's dates.
    sec = dataset.SECURITIES[(1, "600036")]
    days = ["%04d-%02d-%02d" % b.stamp[:3] for b in dataset.bars(sec, 9)]
    days = [d for d in days if "2024-01-02" <= d <= "2024-02-29"]
    assert stdout == f"{len(days)} bars from {days[0]} 15:00 to {days[-1]} 15:00 drawn in {out}\n"


def test_chart_count_is_the_last_bars_of_the_range(capsys, server, tmp_path):
    # --count counts back from --to, not from the server's latest bar.
    out = tmp_path / "chart.png"
    status, stdout, err = run(capsys, "chart", "1:600036", "--server", server, "--to",
                              "2024-02-29", "--count", "10", "-o", str(out))
    assert status == 0, err
    sec = dataset.SECURITIES[(1, "600036")]
    days = ["%04d-%02d-%02d" % b.stamp[:3] for b in dataset.bars(sec, 9)]
    days = [d for d in days if d <= "2024-02-29"][-10:]
    assert stdout == f"10 bars from {days[0]} 15:00 to {days[-1]} 15:00 drawn in {out}\n"


def test_chart_pages_back_past_800_bars(capsys, server, tmp_path):
    # A server answers at most 800 bars; the data set has 960 one-minute bars.
    ip, port = server.rsplit(":", 1)
    client = pelqo.ZelClient()
    client.connect(ip, int(port))
    bars = client.get_security_bars(8, 1, "600036", 800, 100) + \
        client.get_security_bars(8, 1, "600036", 0, 800)
    client.disconnect()
    out = tmp_path / "chart.png"
    status, stdout, err = run(capsys, "chart", "1:600036", "--server", server, "--category",
                              "1min", "--count", "900", "-o", str(out))
    assert status == 0, err
    assert stdout == (f"900 bars from {bars[0]['datetime']} to {bars[-1]['datetime']} "
                      f"drawn in {out}\n")


def test_chart_of_a_day_file(capsys, server, tmp_path):
    client = pelqo.ZelClient()
    ip, port = server.rsplit(":", 1)
    client.connect(ip, int(port))
    bars = client.get_security_bars(9, 1, "600036", 0, 50)
    client.disconnect()
    day = tmp_path / "sh600036.day"
    write_day_file(day, bars)
    out = tmp_path / "chart.png"
    status, stdout, err = run(capsys, "chart", str(day), "--count", "30", "-o", str(out))
    assert status == 0, err
    assert png_size(out) == (1200, 700)
    assert stdout.startswith(f"30 bars from {bars[20]['datetime'][:10]} to "
                             f"{bars[-1]['datetime'][:10]} drawn in")


@pytest.mark.parametrize("args, message", [
    (["1:600036", "--server", "{server}", "--from", "2030-01-01"], "no bars in that range"),
    (["1:600036"], "1:600036 is not a file: give --server IP:PORT to chart a security from "
                   "a server"),
    (["missing.day"], "File not found: missing.day"),
    (["1:600036", "--server", "127.0.0.1:{closed}"],
     "cannot connect to 127.0.0.1:{closed}: Connect failed: Connection refused (os error 111)"),
])
def test_chart_failures_are_one_line(capsys, server, tmp_path, args, message, closed_port):
    closed = closed_port()
    args = [a.format(server=server, closed=closed) for a in args]
    status, _, err = run(capsys, "chart", *args, "-o", str(tmp_path / "c.png"))
    assert one_line(status, err) == f"pelqo chart: {message.format(closed=closed)}"
    assert list(tmp_path.iterdir()) == []


def test_chart_example_draws_the_simulators_bars(tmp_path):
    out = tmp_path / "chart.png"
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "chart.py"), "-o", str(out),
                           "--from", "2024-03-01"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"11 daily bars drawn in {out}\n"
    assert png_size(out) == (1200, 700)


# --- read ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def vipdoc(server, tmp_path_factory):
    """A terminal's folder of .day files, from the simulator's daily bars."""
    folder = tmp_path_factory.mktemp("vipdoc")
    ip, port = server.rsplit(":", 1)
    client = pelqo.ZelClient()
    client.connect(ip, int(port))
    for market, code in dataset.SECURITIES:
        prefix = ("sz", "sh")[market]
        (folder / prefix / "lday").mkdir(parents=True, exist_ok=True)
        write_day_file(folder / prefix / "lday" / f"{prefix}{code}.day",
                       client.get_security_bars(9, market, code, 0, 100))
    client.disconnect()
    return folder


def test_read_a_folder_to_parquet_reads_back_equal(capsys, vipdoc, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "bars.parquet"
    status, stdout, err = run(capsys, "read", str(vipdoc), "-o", str(out))
    assert (status, stdout, err) == (0, "", "")
    back = pq.read_table(out)
    assert back.equals(pelqo.read_bars(str(vipdoc)).to_arrow())
    assert back.num_rows == 400
    assert back.column_names[:4] == ["symbol", "market", "code", "date"]


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_read_a_file_as_text_equals_the_dict_reader(capsys, vipdoc, fmt):
    path = vipdoc / "sh" / "lday" / "sh600036.day"
    status, out, err = run(capsys, "read", str(path), "--format", fmt)
    assert status == 0, err
    rows = parse(fmt, out)
    # The table's volume is in shares (a coefficient of 1.0).
    expected = pelqo.read_daily_bars(str(path), 0.01, 1.0)
    assert [{k: v if k == "date" else float(v) for k, v in row.items()} for row in rows] == expected
    assert list(rows[0]) == ["date", "open", "high", "low", "close", "volume", "amount"]


def test_read_selects_symbols_dates_and_columns(capsys, vipdoc):
    status, out, err = run(capsys, "read", str(vipdoc), "--symbols", "sh600036", "000001.SZ",
                           "--start", "20240102", "--end", "2024-03-01", "--columns",
                           "symbol,date,close", "--format", "csv")
    assert status == 0, err
    want = pelqo.read_bars(str(vipdoc), symbols=["sh600036", "sz000001"], start="2024-01-02",
                           end="2024-03-01", columns=["symbol", "date", "close"])
    assert 0 < len(want) < 200
    assert parse("csv", out) == [{"symbol": s, "date": str(d), "close": repr(c)} for s, d, c in
                                 zip(*(want[n].to_list() for n in want.columns))]


@pytest.mark.parametrize("name, message", [
    ("missing", "no such file or folder: {path}"),
    ("bars.bin", "cannot tell the kind of bar file from its suffix: give --kind: {path}"),
])
def test_read_failures_are_one_line(capsys, tmp_path, name, message):
    path = tmp_path / name
    if name != "missing":
        path.write_bytes(b"\0" * 32)
    status, _, err = run(capsys, "read", str(path))
    assert one_line(status, err) == f"pelqo read: {message.format(path=path)}"


def test_plot_bars_takes_a_table_of_one_security(vipdoc, tmp_path):
    from pelqo.chart import plot_bars

    one = pelqo.read_bars(str(vipdoc / "sh" / "lday" / "sh600036.day"))
    plot_bars(one, str(tmp_path / "one.png"), size=(300, 200))
    assert png_size(tmp_path / "one.png") == (300, 200)
    with pytest.raises(ValueError, match="a chart shows one security; this table holds several"):
        plot_bars(pelqo.read_bars(str(vipdoc)), str(tmp_path / "all.png"))
    assert not (tmp_path / "all.png").exists()


# --- bars, quotes, ticks through a pool -----------------------------------------------


@pytest.fixture(scope="module")
def market():
    """A synthetic market of 40 securities; 0:000004 fails every request."""
    with QuoteSimulator(universe=40, fail=[(0, "000004")]) as sim:
        yield sim


def address(sim) -> str:
    return f"{sim.address}:{sim.port}"


def test_bars_page_past_800_and_read_back_equal(capsys, market, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    wanted = [sec for sec in market.securities[:6] if sec != (0, "000004")]
    listed = tmp_path / "securities.txt"
    # Every spelling of a security, on the command line and in the file.
    spellings = [pelqo.symbol_of(m, c) if i % 2 else f"{c}.{pelqo.symbol_of(m, c)[:2].upper()}"
                 for i, (m, c) in enumerate(wanted[1:])]
    listed.write_text("".join(f"{name}  # one\n" for name in spellings))
    out = tmp_path / "bars.parquet"
    status, stdout, err = run(capsys, "bars", f"{wanted[0][0]}:{wanted[0][1]}", "--file",
                              str(listed), "--server", address(market), "--count", "1700",
                              "--connections", "3", "-o", str(out))
    assert (status, stdout, err) == (0, "", "")
    with pelqo.Pool([(market.address, market.port)]) as pool:
        expected = pool.bars(wanted, 9, count=1700)
    back = pq.read_table(out)
    assert str(back.schema.field("date").type) == "date32[day]"
    assert back.equals(expected.to_arrow())
    assert back.num_rows > 1600 * 4


def test_bars_as_csv_equal_the_dict_api(capsys, market):
    status, out, err = run(capsys, "bars", "sh600000", "--server", address(market), "--interval",
                           "5m", "--count", "900", "--format", "csv")
    assert status == 0, err
    client = pelqo.ZelClient()
    client.connect(market.address, market.port)
    expected = (client.get_security_bars(0, 1, "600000", 800, 100)
                + client.get_security_bars(0, 1, "600000", 0, 800))
    client.disconnect()
    rows = parse("csv", out)
    assert len(rows) == 900
    assert {(r["symbol"], r["market"], r["code"]) for r in rows} == {("sh600000", "1", "600000")}
    # Times are typed in a table; CSV writes them with seconds.
    got = [{k: r[k] if k == "datetime" else float(r[k]) for k in r if k not in
            ("symbol", "market", "code")} for r in rows]
    assert got == [{"datetime": b["datetime"] + ":00", "open": b["open"], "high": b["high"],
                    "low": b["low"], "close": b["close"], "volume": b["vol"],
                    "amount": b["amount"]} for b in expected]


def test_bars_take_a_date_range_and_any_spelling(capsys, market):
    status, out, err = run(capsys, "bars", "sh600001", "000002.SZ", "--server", address(market),
                           "--start", "2024-01-02", "--end", "20240131", "--format", "csv")
    assert status == 0, err
    with pelqo.Pool([(market.address, market.port)]) as pool:
        want = pool.bars(["sh600001", "sz000002"], "1d", start="2024-01-02", end="2024-01-31")
    rows = parse("csv", out)
    assert 0 < len(rows) == len(want) and rows[0]["date"] == "2024-01-02"
    assert [(r["symbol"], r["date"], float(r["close"])) for r in rows] == [
        (s, d.isoformat(), c) for s, d, c in zip(want["symbol"], want["date"], want["close"])]
    status, _, err = run(capsys, "bars", "sh600001", "--server", address(market), "--start", "Jan 2")
    assert "argument --start" in one_line(status, err)


def test_bars_help_names_the_new_options(capsys):
    status, out, _ = run(capsys, "bars", "--help")
    assert status == 0
    for option in ("--start DATE", "--end DATE", "--count N", "--offset N", "--interval",
                   "sh600036, 600036.SH or 1:600036"):
        assert option in out, option


def test_a_failing_security_is_named_and_the_rest_is_written(capsys, market, tmp_path):
    out = tmp_path / "bars.csv"
    status, _, err = run(capsys, "bars", "0:000001", "0:000004", "1:600001", "--server",
                         address(market), "--count", "5", "-o", str(out))
    line = one_line(status, err)
    assert line.startswith("pelqo bars: 1 of 3 securities did not arrive: sz000004: ")
    assert {(r["market"], r["code"]) for r in parse("csv", out.read_text())} == \
        {("0", "000001"), ("1", "600001")}


def test_progress_goes_to_stderr(capsys, market, tmp_path):
    status, out, err = run(capsys, "bars", *(f"{m}:{c}" for m, c in market.securities[:3]),
                           "--server", address(market), "--count", "5", "--progress",
                           "-o", str(tmp_path / "b.json"))
    assert status == 0 and out == ""
    assert err.strip()  # the bar's last state
    assert len(json.loads((tmp_path / "b.json").read_text())) == 15


def test_quotes_equal_the_dict_api(capsys, market):
    wanted = market.securities[:3]
    status, out, err = run(capsys, "quotes", *(f"{m}:{c}" for m, c in wanted), "--server",
                           address(market), "--format", "json")
    assert status == 0, err
    client = pelqo.ZelClient()
    client.connect(market.address, market.port)
    expected = client.get_security_quotes(wanted)
    client.disconnect()
    rows = json.loads(out)
    assert [{k: row[k] for k in expected[0]} for row in rows] == expected


def test_ticks_page_past_2000(capsys, market):
    status, out, err = run(capsys, "ticks", "1:600000", "--server", address(market), "--count",
                           "2500", "--format", "csv")
    assert status == 0, err
    client = pelqo.ZelClient()
    client.connect(market.address, market.port)
    expected = (client.get_transaction_data(1, "600000", 2000, 500)
                + client.get_transaction_data(1, "600000", 0, 2000))
    client.disconnect()
    rows = parse("csv", out)
    assert [(r["price"], r["vol"]) for r in rows] == \
        [(repr(t["price"]), str(t["vol"])) for t in expected]


# --- the writers --------------------------------------------------------------------------


def test_csv_and_json_keep_every_value_exactly(tmp_path):
    import datetime

    from pelqo._export import Rows, write

    rows = Rows.from_records([
        {"code": "600036", "close": 0.1 + 0.2, "when": datetime.datetime(2024, 3, 15, 9, 35),
         "day": datetime.date(2024, 3, 15), "vol": 2**53 + 1},
        {"code": "平安银行, \"A\"", "close": float("nan"), "extra": 1.0},
    ])
    assert rows.columns == ["code", "close", "when", "day", "vol", "extra"]
    write(rows, "csv", str(tmp_path / "r.csv"))
    write(rows, "json", str(tmp_path / "r.json"))
    assert (tmp_path / "r.csv").read_text(encoding="utf-8") == (
        "code,close,when,day,vol,extra\n"
        "600036,0.30000000000000004,2024-03-15 09:35:00,2024-03-15,9007199254740993,\n"
        '"平安银行, ""A""",nan,,,,1.0\n')
    assert json.loads((tmp_path / "r.json").read_text(encoding="utf-8")) == [
        {"code": "600036", "close": 0.30000000000000004, "when": "2024-03-15 09:35:00",
         "day": "2024-03-15", "vol": 9007199254740993, "extra": None},
        {"code": "平安银行, \"A\"", "close": "NaN", "when": None, "day": None, "vol": None,
         "extra": 1.0}]
