"""pelqo in one minute: every call, against a market that needs no server.

    python examples/quickstart.py                   # the built-in simulator
    python examples/quickstart.py --server IP:PORT  # a quote server of yours

Without --server it starts the simulator of pelqo.testing on 127.0.0.1,
with its built-in data set, and runs every call against it; with --server
it runs the same calls against that server. It prints a few tables, and
exits with status 1 and a one-line reason when a call fails.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import socket
import struct
import sys
import tempfile
import unicodedata
from collections.abc import Callable, Iterator, Sequence

from pelqo import ZelClient, ping_servers, read_daily_bars, read_minute_bars
from pelqo.testing import QuoteSimulator, SimulatorError, dataset

# (market, code): market 0 and 1 are the two exchanges of the data set.
SECURITIES = [(0, "000001"), (1, "600036"), (1, "600000"), (0, "300750")]
MARKET, CODE = SECURITIES[1]
DAILY, FIVE_MINUTE = 9, 0  # bar categories
# The data set's text report file; pass --report-file for a server's.
REPORT_FILE = next(iter(dataset.report_files()))
MAX_CHUNKS = 1000  # a bound, in case a server never sends an empty chunk


class Failure(Exception):
    """A step that failed, with the reason to print."""


# --- printing ------------------------------------------------------------------


def width(text: str) -> int:
    """Columns that text takes in a terminal: CJK characters take two."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def cell(value: object) -> str:
    if isinstance(value, float):
        return f"{value:,.0f}" if abs(value) >= 1e5 else f"{value:.3f}".rstrip("0").rstrip(".")
    return str(value)


def table(title: str, headers: Sequence[str], rows: Sequence[Sequence[object]]) -> None:
    """Print rows under their headers; numbers right-aligned, text left-aligned."""
    texts = [[cell(v) for v in row] for row in rows]
    numeric = [all(isinstance(row[i], (int, float)) for row in rows) for i in range(len(headers))]
    widths = [max([width(h)] + [width(row[i]) for row in texts]) for i, h in enumerate(headers)]

    def line(values: Sequence[str]) -> str:
        out = []
        for text, w, right in zip(values, widths, numeric):
            pad = " " * (w - width(text))
            out.append(pad + text if right else text + pad)
        return "  ".join(out).rstrip()

    print(f"\n{title}")
    print(line(headers))
    print(line(["-" * w for w in widths]))
    for row in texts:
        print(line(row))


# --- the calls -----------------------------------------------------------------


def show_bars(client: ZelClient) -> None:
    for category, label, count in ((DAILY, "daily", 5), (FIVE_MINUTE, "5-minute", 6)):
        bars = client.get_security_bars(category, MARKET, CODE, 0, count)
        table(f"{label} bars of {MARKET} {CODE} (category {category})",
              ["datetime", "open", "high", "low", "close", "vol", "amount"],
              [[b["datetime"], b["open"], b["high"], b["low"], b["close"], b["vol"], b["amount"]]
               for b in bars])


def show_quotes(client: ZelClient) -> None:
    quotes = client.get_security_quotes(SECURITIES)
    table("quotes", ["market", "code", "price", "last_close", "change %", "high", "low", "vol",
                     "bid1", "ask1"],
          [[q["market"], q["code"], q["price"], q["last_close"],
            round(100 * (q["price"] / q["last_close"] - 1), 2) if q["last_close"] else 0.0,
            q["high"], q["low"], q["vol"], q["bid1"], q["ask1"]] for q in quotes])
    if quotes:
        q = quotes[0]
        ladder = [(q["bid1"], q["bid_vol1"], q["ask1"], q["ask_vol1"]),
                  (q["bid2"], q["bid_vol2"], q["ask2"], q["ask_vol2"]),
                  (q["bid3"], q["bid_vol3"], q["ask3"], q["ask_vol3"]),
                  (q["bid4"], q["bid_vol4"], q["ask4"], q["ask_vol4"]),
                  (q["bid5"], q["bid_vol5"], q["ask5"], q["ask_vol5"])]
        table(f"price ladder of {q['market']} {q['code']}", ["level", "bid", "bid_vol", "ask",
                                                             "ask_vol"],
              [[level, *prices] for level, prices in enumerate(ladder, 1)])


def show_transactions(client: ZelClient) -> None:
    ticks = client.get_transaction_data(MARKET, CODE, 0, 8)
    table(f"last ticks of {MARKET} {CODE}", ["time", "price", "vol", "num", "buyorsell"],
          [[t["time"], t["price"], t["vol"], t["num"], t["buyorsell"]] for t in ticks])


def show_events(client: ZelClient) -> None:
    rows = []
    for event in client.get_xdxr_info(MARKET, CODE):
        # Every event starts with year, month, day, category and name; the
        # keys after those depend on the category.
        detail = "  ".join(f"{key} {cell(value)}" for key, value in list(event.items())[5:])
        date = f"{event['year']}-{event['month']:02d}-{event['day']:02d}"
        rows.append([date, event["category"], event["name"], detail])
    table(f"ex-rights and ex-dividend events of {MARKET} {CODE}",
          ["date", "category", "name", "detail"], rows)


def show_finance(client: ZelClient) -> None:
    info = client.get_finance_info(MARKET, CODE)
    keys = ("zongguben", "liutongguben", "zongzichan", "jingzichan", "zhuyingshouru",
            "jinglirun", "meigujingzichan", "gudongrenshu", "ipo_date", "updated_date")
    table(f"finance summary of {MARKET} {CODE}", ["key", "value"],
          [[key, value] for key, value in info.items() if key in keys])


def show_company(client: ZelClient) -> None:
    entries = client.get_company_info_category(MARKET, CODE)
    table(f"company information of {MARKET} {CODE}", ["name", "filename", "start", "length"],
          [[e["name"], e["filename"], e["start"], e["length"]] for e in entries])
    if entries:
        e = entries[0]
        text = client.get_company_info_content(MARKET, CODE, e["filename"], e["start"],
                                               e["length"])
        print(f"\n{e['name']}:")
        for text_line in text.splitlines()[:6]:
            print(f"  {text_line}")


def show_report(client: ZelClient, filename: str) -> None:
    rows: list[list[object]] = []
    data = bytearray()
    while len(rows) < MAX_CHUNKS:
        leading, chunk = client.get_report_file(filename, len(data))
        if not chunk:
            break
        rows.append([len(data), leading, len(chunk)])
        data += chunk
    table(f"report file {filename}: {len(data)} bytes", ["offset", "leading value", "bytes"],
          rows)
    first = bytes(data).split(b"\r\n", 1)[0][:60]
    if first:
        print(f"first line: {first.decode('gbk', 'replace')}")


def show_ping(servers: list[tuple[str, int]]) -> None:
    table("ping_servers, fastest first (9999: no connection)", ["ip", "port", "latency ms"],
          [list(result) for result in ping_servers(servers)])


# --- bar files ---------------------------------------------------------------------


def show_files(client: ZelClient) -> None:
    """Save fetched bars as .day and .lc5 files in a temporary folder and
    read them back."""
    with tempfile.TemporaryDirectory(prefix="pelqo-quickstart-") as folder:
        save_and_read(client, folder)


def save_and_read(client: ZelClient, folder: str) -> None:
    daily = client.get_security_bars(DAILY, MARKET, CODE, 0, 100)
    minute = client.get_security_bars(FIVE_MINUTE, MARKET, CODE, 0, 100)
    day_path = os.path.join(folder, f"{CODE}.day")
    lc5_path = os.path.join(folder, f"{CODE}.lc5")
    with open(day_path, "wb") as f:
        for b in daily:
            y, m, d = (int(x) for x in b["datetime"][:10].split("-"))
            # Prices as integer thousandths (read back with price_coeff=0.001),
            # the volume as a whole number (vol_coeff=1.0).
            f.write(struct.pack("<5IfI4x", y * 10000 + m * 100 + d,
                                round(b["open"] * 1000), round(b["high"] * 1000),
                                round(b["low"] * 1000), round(b["close"] * 1000),
                                b["amount"], min(round(b["vol"]), 0xFFFFFFFF)))
    with open(lc5_path, "wb") as f:
        for b in minute:
            y, m, d = (int(x) for x in b["datetime"][:10].split("-"))
            hh, mm = (int(x) for x in b["datetime"][11:].split(":"))
            # The date word as the server sends it: (year - 2004) * 2048 + month * 100 + day.
            f.write(struct.pack("<HH5fI4x", (y - 2004) * 2048 + m * 100 + d, hh * 60 + mm,
                                b["open"], b["high"], b["low"], b["close"], b["amount"],
                                min(round(b["vol"]), 0xFFFFFFFF)))
    day = read_daily_bars(day_path, price_coeff=0.001, vol_coeff=1.0)
    lc5 = read_minute_bars(lc5_path)
    table(f"read_daily_bars({os.path.basename(day_path)!r}), last 3",
          ["date", "open", "high", "low", "close", "volume", "amount"],
          [[r["date"], r["open"], r["high"], r["low"], r["close"], r["volume"], r["amount"]]
           for r in day[-3:]])
    table(f"read_minute_bars({os.path.basename(lc5_path)!r}), last 3",
          ["datetime", "open", "high", "low", "close", "volume", "amount"],
          [[r["datetime"], r["open"], r["high"], r["low"], r["close"], r["volume"], r["amount"]]
           for r in lc5[-3:]])
    same = (len(day) == len(daily) and len(lc5) == len(minute)
            and all(math.isclose(r["close"], b["close"], rel_tol=1e-6) for r, b in zip(day, daily))
            and all(math.isclose(r["close"], b["close"], rel_tol=1e-6) for r, b in zip(lc5, minute)))
    print(f"\n{len(day)} daily and {len(lc5)} 5-minute bars read back from {folder}: "
          f"{'the same as fetched' if same else 'NOT the same as fetched'}")


# --- running it ------------------------------------------------------------------


@contextlib.contextmanager
def listeners(host: str, count: int) -> Iterator[list[int]]:
    """Ports of `count` loopback listeners, and one closed port at the end."""
    sockets = []
    try:
        for _ in range(count + 1):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sockets.append(s)
            s.bind((host, 0))
            s.listen(8)  # the kernel completes connects; nobody needs to accept
        ports = [s.getsockname()[1] for s in sockets]
        sockets.pop().close()  # nothing listens there any more: refused
        yield ports
    finally:
        for s in sockets:
            s.close()


def run(ip: str, port: int, report_file: str, ping: list[tuple[str, int]]) -> None:
    client = ZelClient()
    try:
        client.connect(ip, port)
    except (OSError, ValueError) as exc:
        raise Failure(f"cannot connect to {ip}:{port}: {exc}") from None
    print(f"connected to {ip}:{port}")
    steps: list[tuple[str, Callable[[], None]]] = [
        ("get_security_bars", lambda: show_bars(client)),
        ("get_security_quotes", lambda: show_quotes(client)),
        ("get_transaction_data", lambda: show_transactions(client)),
        ("get_xdxr_info", lambda: show_events(client)),
        ("get_finance_info", lambda: show_finance(client)),
        ("get_company_info_category / _content", lambda: show_company(client)),
        ("get_report_file", lambda: show_report(client, report_file)),
        ("ping_servers", lambda: show_ping(ping)),
        ("read_daily_bars / read_minute_bars", lambda: show_files(client)),
    ]
    try:
        for name, step in steps:
            try:
                step()
            except (OSError, ValueError, struct.error) as exc:
                # struct.error: bars that do not fit the file format.
                raise Failure(f"{name} failed: {type(exc).__name__}: {exc}") from None
    finally:
        client.disconnect()


def server_address(text: str) -> tuple[str, int]:
    """IP:PORT, or [IPv6]:PORT, as connect takes it."""
    ip, _, port = text.rpartition(":")
    if not ip or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"expected IP:PORT, not {text!r}")
    return ip, int(port)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--server", type=server_address, metavar="IP:PORT",
                        help="a quote server; without it the built-in simulator is used")
    parser.add_argument("--report-file", default=REPORT_FILE, metavar="NAME",
                        help="the server-side file that get_report_file fetches")
    args = parser.parse_args(argv)
    try:
        if args.server:
            ip, port = args.server
            run(ip, port, args.report_file, [(ip, port)])
            return 0
        with QuoteSimulator(dataset=True) as sim, listeners(sim.host, 2) as ports:
            assert sim.port is not None
            print("started the simulator of pelqo.testing with its built-in data set")
            run(sim.address, sim.port, args.report_file,
                [(sim.address, sim.port)] + [(sim.address, p) for p in ports])
        return 0
    except Failure as exc:
        print(f"quickstart: {exc}", file=sys.stderr)
        return 1
    except (OSError, ValueError, SimulatorError) as exc:
        # Network failures, refused files, a simulator that cannot start.
        print(f"quickstart: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
