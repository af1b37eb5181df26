"""The `pelqo` command (also `python -m pelqo`).

    pelqo simulate                              a quote server to try everything on
    pelqo ping IP:PORT ...                      the servers, fastest first
    pelqo bars sh600036 000001.SZ --server IP:PORT --start 2024-01-01
    pelqo chart sh600036 --server IP:PORT -o chart.png
    pelqo sync STORE --server IP:PORT --symbols FILE --start 2015-01-01

Results go to the terminal as a table, or as CSV, JSON or Parquet with
--format or -o FILE (the format from the suffix); into a pipe they go as CSV.
A failure, a malformed command line included, prints one line and exits with
status 1.
"""

from __future__ import annotations

import argparse
import datetime
import os
import re
import signal
import sys
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, NoReturn

from pelqo._bulk import MAX_CATEGORY, MAX_MARKET, MAX_PORT
from pelqo._export import FORMATS, Rows, format_for, write
from pelqo._output_file import is_stdout
from pelqo._version import __version__
from pelqo.errors import CommandError as CommandError, ExportError, Terminated
from pelqo.symbols import INTERVALS, interval_name, parse_security, parse_time, symbol_of

if TYPE_CHECKING:
    from pelqo.table import Table

# Bar categories by name: the interval names (pelqo.INTERVALS, "1d", "5m",
# ...) and these words; a number is taken as it is. What a category means
# is up to the server: these are the meanings servers (and the simulator) use.
CATEGORIES = {
    **INTERVALS,
    "5min": 0, "15min": 1, "30min": 2, "60min": 3, "1hour": 3,
    "day": 9, "daily": 9, "week": 5, "weekly": 5, "month": 6, "monthly": 6,
    "1min": 8, "quarter": 10, "year": 11, "yearly": 11,
}
SECURITY_HELP = "sh600036, 600036.SH or 1:600036"


class _Parser(argparse.ArgumentParser):
    # A malformed command line: one line (with a pointer to --help), status 1.
    def error(self, message: str) -> NoReturn:
        self.exit(1, f"{self.prog}: {message} (see {self.prog} --help)\n")


# --- argument types --------------------------------------------------------------


def server_address(text: str) -> tuple[str, int]:
    """IP:PORT, or [IPv6]:PORT, as ZelClient.connect and ping_servers take it."""
    ip, _, port = text.strip().rpartition(":")
    if not ip or not port.isdigit() or int(port) > MAX_PORT or (":" in ip and ip[0] != "["):
        raise argparse.ArgumentTypeError(f"expected IP:PORT or [IPv6]:PORT, not {text!r}")
    return ip, int(port)


def security(text: str) -> tuple[int, str]:
    """A security in any spelling pelqo takes: sh600036, 600036.SH, 1:600036."""
    try:
        return parse_security(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a security such as {SECURITY_HELP}, "
                                         f"not {text!r}") from None


def category(text: str) -> int:
    if text.isdigit() and int(text) <= MAX_CATEGORY:
        return int(text)
    # "1M" (a month) and "1m" (a minute) differ by case alone.
    for key in (text, text.lower()):
        if key in CATEGORIES:
            return CATEGORIES[key]
    names = ", ".join(CATEGORIES)
    raise argparse.ArgumentTypeError(f"expected a number or one of {names}, not {text!r}")


def when(text: str) -> str:
    """A date or time as pelqo.Pool.bars takes it: YYYY-MM-DD, YYYYMMDD or
    "YYYY-MM-DD hh:mm"."""
    text = moment(text)
    parse_time(text)
    return text


def names(text: str) -> list[str]:
    """Column names separated by commas."""
    return [item.strip() for item in text.split(",") if item.strip()]


def port_number(text: str) -> int:
    if not text.isdigit() or int(text) > MAX_PORT:
        raise argparse.ArgumentTypeError(f"expected a port from 0 to {MAX_PORT}, not {text!r}")
    return int(text)


def count(text: str) -> int:
    if not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, not {text!r}")
    return int(text)


def moment(text: str) -> str:
    """A date or a time as bars carry it: YYYY-MM-DD, YYYYMMDD or
    "YYYY-MM-DD hh:mm"."""
    text = text.strip()
    if re.fullmatch(r"\d{8}", text):
        text = f"{text[:4]}-{text[4:6]}-{text[6:]}"
    if not re.fullmatch(r"\d{4}-\d\d-\d\d( \d\d:\d\d)?", text):
        raise argparse.ArgumentTypeError(f"expected YYYY-MM-DD or 'YYYY-MM-DD hh:mm', not {text!r}")
    try:
        datetime.datetime.strptime(text, "%Y-%m-%d %H:%M" if " " in text else "%Y-%m-%d")
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is no calendar date or time") from None
    return text


def pixels(text: str) -> tuple[int, int]:
    found = re.fullmatch(r"(\d+)x(\d+)", text.strip())
    if not found or not 100 <= int(found[1]) <= 20000 or not 100 <= int(found[2]) <= 20000:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT in pixels (100 to 20000), "
                                         f"not {text!r}")
    return int(found[1]), int(found[2])


def prefixes(text: str) -> dict[str, int]:
    """sz=0,sh=1: the market number of each two-letter file name prefix."""
    found = {}
    for item in text.split(","):
        prefix, sep, number = item.strip().partition("=")
        if not sep or len(prefix) != 2 or not number.isdigit() or int(number) > MAX_MARKET:
            raise argparse.ArgumentTypeError(f"expected PREFIX=MARKET pairs such as sz=0,sh=1, "
                                             f"not {text!r}")
        found[prefix.lower()] = int(number)
    return found


def listed(path: str, parse: Callable[[str], Any]) -> list[Any]:
    """The words of a file, each through parse (a comma or blanks between
    words; # starts a comment), with the line of one that does not parse."""
    try:
        # utf-8-sig: editors on some systems start a text file with a byte order mark.
        with open(path, encoding="utf-8-sig") as f:
            lines = f.read().splitlines()
    except OSError as exc:
        raise CommandError(f"cannot read {path}: {exc.strerror or exc}") from None
    except UnicodeDecodeError as exc:
        raise CommandError(f"cannot read {path}: not UTF-8 text (byte {exc.start})") from None
    found = []
    for number, line in enumerate(lines, 1):
        for word in line.split("#", 1)[0].replace(",", " ").split():
            try:
                found.append(parse(word))
            except argparse.ArgumentTypeError as exc:
                raise CommandError(f"{path}, line {number}: {exc}") from None
    return found


# --- output ------------------------------------------------------------------------


def add_output(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("output")
    group.add_argument("--format", choices=FORMATS,
                       help="table, csv, json or parquet (default: from -o's suffix, else a "
                            "table on a terminal and CSV otherwise)")
    group.add_argument("-o", "--output", metavar="FILE",
                       help="write to FILE (.csv, .json, .parquet) instead of stdout ('-' "
                            "or /dev/stdout: stdout); a file appears whole, a device or pipe "
                            "is written into, a link or read-only file is never replaced")


# A table on a terminal (not one asked for with --format table) shows the
# first and last rows of a longer result.
TERMINAL_ROWS = 40


def emit(result: Any, args: argparse.Namespace) -> None:
    terminal = sys.stdout is not None and sys.stdout.isatty()
    fmt = format_for(args.format, args.output, terminal)
    shorten = terminal and args.format is None and is_stdout(args.output)
    write(result, fmt, args.output, max_rows=TERMINAL_ROWS if shorten else None)


# --- simulate ----------------------------------------------------------------------


def run_simulate(args: argparse.Namespace) -> int:
    from pelqo.testing import QuoteSimulator, SimulatorError, dataset

    # Connections live as long as their clients keep them (life None).
    options: dict[str, Any] = {"host": args.host, "port": args.port, "dataset": True,
                               "universe": args.universe, "delay": args.delay, "life": None}
    try:
        simulator = QuoteSimulator(**options)
    except ValueError as exc:
        raise CommandError(str(exc)) from None
    # Ctrl-C stops it even when started from a shell that ignores SIGINT in
    # background jobs; SIGTERM ends it the same way, through the same clean-up.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    try:
        sim = simulator.start()
    except SimulatorError as exc:  # a port in use, say
        raise CommandError(str(exc)) from None
    try:
        address = f"{sim.address}:{sim.port}"
        if args.universe:
            served = sim.securities
            what = f"a synthetic market of {len(served)} securities"
        else:
            served = list(dataset.SECURITIES)
            what = "the built-in data set: " + ", ".join(symbol_of(m, c) for m, c in served)
        print(f"pelqo simulator listening on {address}", flush=True)
        print(f"  serving {what}", flush=True)
        if served:
            first = served[0]
            print(f"  try: pelqo bars {symbol_of(*first)} --server {address}", flush=True)
        print("  Ctrl-C stops it", flush=True)
        try:
            while True:
                signal.pause()
        except KeyboardInterrupt:
            # A second Ctrl-C must not cut the clean-up short.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
    finally:
        sim.stop()
    return 0


# --- ping ----------------------------------------------------------------------------


def run_ping(args: argparse.Namespace) -> int:
    from pelqo import ping_servers

    servers = list(args.servers)
    if args.file:
        servers += listed(args.file, server_address)
    if not servers:
        raise CommandError("no servers: give IP:PORT ... or --file FILE")
    results = ping_servers(servers)
    emit(Rows.from_rows(["ip", "port", "latency_ms"], results), args)
    return 0


# --- chart --------------------------------------------------------------------------


def fetch_bars(server: tuple[str, int], market: int, code: str, category_number: int,
               first: str | None, last: str | None, limit: int | None) -> Table:
    """Bars of one security, oldest first, within `first` and `last`: the
    latest `limit` of them, or all when it is None. The pool pages back
    (800 bars a request) only as far as they reach."""
    from pelqo import DownloadError, Pool
    from pelqo.pool import failure_summary

    ip, port = server
    try:
        pool = Pool([server], connections=1)
    except ValueError as exc:
        raise CommandError(f"cannot connect to {ip}:{port}: {exc}") from None
    # A security's history reaches 65,536 bars back at most.
    count = None if limit is None else min(limit, 0x10000)
    with pool:
        try:
            return pool.bars([(market, code)], category_number, start=first, end=last,
                             count=count)
        except DownloadError as exc:
            error = exc.failures[0].error.removesuffix(f" ({ip}:{port})")
            if error.startswith("Connect failed"):
                raise CommandError(f"cannot connect to {ip}:{port}: {error}") from None
            raise CommandError(failure_summary(exc.failures)) from None


def _is_security(text: str) -> bool:
    try:
        parse_security(text)
    except ValueError:
        return False
    return True


def chart_source(args: argparse.Namespace) -> tuple[list[Any] | Table, str]:
    """The bars to draw and the title: a file's dicts, all of them, or a
    server's table, already within --from, --to and --count."""
    source = args.source
    bars: list[Any]
    if os.path.exists(source) or args.server is None:
        from pelqo import read_daily_bars, read_minute_bars

        suffix = os.path.splitext(source)[1].lower()
        if suffix not in (".day", ".lc1", ".lc5"):
            if not os.path.exists(source) and _is_security(source):
                raise CommandError(f"{source} is not a file: give --server IP:PORT to chart "
                                   "a security from a server")
            raise CommandError(f"{source}: expected a .day, .lc1 or .lc5 file, or a security "
                               f"({SECURITY_HELP}) with --server")
        try:
            if suffix == ".day":
                bars = read_daily_bars(source, args.price_coeff, args.vol_coeff)
            else:
                bars = read_minute_bars(source)
        except OSError as exc:
            raise CommandError(str(exc)) from None
        return bars, os.path.basename(source)
    try:
        market, code = security(source)
    except argparse.ArgumentTypeError as exc:
        raise CommandError(str(exc)) from None
    limit = args.count if args.count is not None else (None if args.first else 120)
    table = fetch_bars(args.server, market, code, args.category, args.first, args.last, limit)
    return table, f"{symbol_of(market, code)} {interval_name(args.category)}"


def run_chart(args: argparse.Namespace) -> int:
    from pelqo.chart import between, plot_bars

    suffix = os.path.splitext(args.output)[1].lower()
    if suffix not in (".png", ".svg", ".pdf"):
        raise CommandError(f"{args.output}: the chart is written as .png, .svg or .pdf")
    bars, title = chart_source(args)
    if isinstance(bars, list):
        bars = between(bars, args.first, args.last)
        if args.count is not None:
            bars = bars[-args.count:]
    if not len(bars):
        raise CommandError("no bars in that range" if args.first or args.last else "no bars")
    try:
        plot_bars(bars, args.output, title=args.title or title, size=args.size)
    except ImportError as exc:
        raise CommandError(str(exc)) from None
    first, last = _first_and_last_time(bars)
    print(f"{len(bars)} bars from {first} to {last} drawn in {args.output}")
    return 0


def _first_and_last_time(bars: list[Any] | Table) -> tuple[str, str]:
    """The first and the last bar's time as the dict readers write it."""
    if isinstance(bars, list):
        return _bar_time(bars[0]), _bar_time(bars[-1])
    if "datetime" in bars:
        times = bars["datetime"]
        return times[0].strftime("%Y-%m-%d %H:%M"), times[-1].strftime("%Y-%m-%d %H:%M")
    # A server's daily bar closes at 15:00 (its dicts say so); the table
    # keeps the date alone.
    dates = bars["date"]
    return f"{dates[0]} 15:00", f"{dates[-1]} 15:00"


def _bar_time(bar: Any) -> str:
    return str(bar.get("datetime") or bar.get("date"))


# --- read, bars, quotes, ticks: the bulk layer ------------------------------------------


def run_read(args: argparse.Namespace) -> int:
    from pelqo import read_bars
    from pelqo import cli_store

    if len(args.paths) == 1 and cli_store.is_store(args.paths[0]):
        return cli_store.run_read(args, emit)
    for path in args.paths:
        if not os.path.exists(path):
            raise CommandError(f"no such file or folder: {path}")
    source: Any = args.paths[0] if len(args.paths) == 1 else list(args.paths)
    options: dict[str, Any] = {"price_coeff": args.price_coeff, "vol_coeff": args.vol_coeff}
    if args.kind:
        options["kind"] = args.kind
    if args.threads:
        options["threads"] = args.threads
    if args.markets:
        options["markets"] = args.markets
    if args.symbols:
        options["symbols"] = cli_store._securities(args.symbols, listed)
    for name in ("start", "end", "columns"):
        if getattr(args, name) is not None:
            options[name] = getattr(args, name)
    try:
        table = read_bars(source, **options)
    except (OSError, ValueError) as exc:
        raise CommandError(_for_the_command_line(str(exc))) from None
    emit(table, args)
    return 0


def _for_the_command_line(message: str) -> str:
    """read_bars' advice in the options of `pelqo read`."""
    message = re.sub(r"kind='(day|minute)'", r"--kind \1", message)
    return message.replace("pass kind=", "give --kind").replace("pass --kind", "give --kind")


# A progress bar appears on a terminal once a download has more securities
# than this (with --progress, always; with --no-progress, never).
PROGRESS_FROM = 20


def run_download(args: argparse.Namespace) -> int:
    from pelqo import Pool

    wanted = list(args.securities)
    if args.file:
        wanted += listed(args.file, security)
    if not wanted:
        raise CommandError(f"no securities: give {SECURITY_HELP} ... or --file FILE")
    progress = args.progress
    if progress is None:
        progress = sys.stderr.isatty() and len(wanted) > PROGRESS_FROM
    options: dict[str, Any] = {"errors": "collect", "progress": progress}
    try:
        pool: Any = Pool(args.server, connections=args.connections)
    except (OSError, ValueError) as exc:
        raise CommandError(f"cannot open a pool on {_servers_text(args.server)}: {exc}") from None
    with pool:
        if args.command == "bars":
            table = pool.bars(wanted, args.category, start=args.start, end=args.end,
                              count=args.count, offset=args.offset, adjust=args.adjust,
                              **options)
        elif args.command == "ticks":
            table = pool.transactions(wanted, start=args.offset, count=args.count, **options)
        else:
            table = pool.quotes(wanted, **options)
    emit(table, args)
    failures = list(getattr(table, "failures", None) or [])
    if failures:
        from pelqo.pool import failure_summary

        raise CommandError(failure_summary(failures, len(wanted)))
    return 0


def _servers_text(servers: Sequence[tuple[str, int]]) -> str:
    return ", ".join(f"{ip}:{port}" for ip, port in servers)


# --- watch ---------------------------------------------------------------------------

# The columns a terminal shows of each tick (a quote has 33 and more).
WATCH_COLUMNS = ("symbol", "price", "last_close", "open", "high", "low", "vol", "amount",
                 "bid1", "ask1", "servertime")
CLEAR_SCREEN = "\x1b[H\x1b[2J"


def run_watch(args: argparse.Namespace) -> int:
    from pelqo.feed import watch
    from pelqo.pool import failure_summary

    wanted = list(dict.fromkeys(args.securities))  # each security once, as the pool asks
    if args.file:
        wanted = list(dict.fromkeys(wanted + listed(args.file, security)))
    if not wanted:
        raise CommandError("no securities: give SYMBOL ... or --file FILE")
    terminal = sys.stdout.isatty()
    fmt = args.format or ("table" if terminal else "csv")
    try:
        feed = watch(args.server, wanted, args.every, only_changed=args.changed,
                     count=args.count, connections=args.connections)
    except (OSError, ValueError) as exc:
        raise CommandError(f"cannot open a pool on {_servers_text(args.server)}: {exc}") from None
    try:
        with feed:
            for snap in feed:
                when = snap.time.strftime("%H:%M:%S")
                shown_rows = (f"{len(snap.table)} changed" if args.changed else
                              f"{len(snap.table)} of {len(wanted)} securities")
                status = f"{when}  {shown_rows}  lag {snap.lag * 1000:.0f} ms"
                if snap.skipped:
                    status += f"  {snap.skipped} ticks skipped"
                failed = failure_summary(snap.failures, len(wanted)) if snap.failures else ""
                if fmt == "table":
                    shown = snap.table.select(WATCH_COLUMNS)
                    sys.stdout.write((CLEAR_SCREEN if terminal else "") + status +
                                     (f"  {failed}" if failed else "") + "\n")
                    write(shown, "table", None, max_rows=TERMINAL_ROWS if terminal else None)
                else:
                    if failed:
                        print(f"pelqo watch: {when}: {failed}", file=sys.stderr, flush=True)
                    write(snap.table, fmt, None)
    except KeyboardInterrupt:
        pass  # Ctrl-C is how a watch ends
    return 0


def add_watch(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("securities", nargs="*", type=security, metavar="SYMBOL",
                     help=SECURITY_HELP)
    sub.add_argument("--file", metavar="FILE",
                     help="more securities, one per line (# starts a comment)")
    sub.add_argument("--server", type=server_address, action="append", required=True,
                     metavar="IP:PORT", help="a quote server; repeat it for several")
    sub.add_argument("--every", type=seconds, default=3.0, metavar="SECONDS",
                     help="seconds from one tick to the next (default 3)")
    sub.add_argument("--count", type=count, metavar="N", help="stop after N ticks")
    sub.add_argument("--changed", action="store_true",
                     help="after the first tick, only the securities whose quote changed")
    sub.add_argument("--connections", type=count, default=4, metavar="N",
                     help="connections in all, spread over the servers (default 4)")
    sub.add_argument("--format", choices=("table", "csv", "json"),
                     help="how each tick is written (default: a table on a terminal, else CSV)")


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number of seconds, not {text!r}")
    return value


# --- the parser -----------------------------------------------------------------------


def parser() -> argparse.ArgumentParser:
    from pelqo import cli_store

    top = _Parser(prog="pelqo", description="Quote servers and bar files from the command line.",
                  epilog="'pelqo COMMAND --help' tells more about each command.")
    top.add_argument("--version", action="version", version=f"pelqo {__version__}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    def command(name: str, run: Callable[[argparse.Namespace], int], summary: str,
                description: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=summary, description=description)
        sub.set_defaults(run=run)
        return sub

    sim = command("simulate", run_simulate, "run the built-in quote server simulator",
                  "Run the simulator of pelqo.testing in the foreground with its built-in data "
                  "set, print its address, and serve until Ctrl-C. Every other command, and "
                  "your own code, can use it as a quote server.")
    sim.add_argument("--host", choices=("127.0.0.1", "::1"), default="127.0.0.1",
                     help="the loopback address to listen on (default 127.0.0.1)")
    sim.add_argument("--port", type=port_number, default=0, metavar="N",
                     help="the port (default: any free one)")
    sim.add_argument("--universe", type=count, metavar="N",
                     help="serve a synthetic market of N securities (bars of every category, "
                          "quotes, ticks, events, finance) instead of the built-in data set")
    sim.add_argument("--delay", type=float, default=0, metavar="MS",
                     help="wait MS milliseconds before every answer (default 0)")

    ping = command("ping", run_ping, "time a connection to each server, fastest first",
                   "Open one TCP connection to every server at once (2 s each at most) and list "
                   "them fastest first; an unreachable server comes last with latency 9999.")
    ping.add_argument("servers", nargs="*", type=server_address, metavar="IP:PORT")
    ping.add_argument("--file", metavar="FILE",
                      help="more servers, one IP:PORT per line (# starts a comment)")
    add_output(ping)

    read = command("read", run_read, "bar files, folders or a store to a table, CSV or Parquet",
                   "Read .day files, or .lc1 / .lc5 files, or folders of them (a terminal's "
                   "vipdoc folder) into one table, and write it out. Several files or a folder "
                   "give symbol, market and code columns first. A store's folder (pelqo "
                   "sync) gives its bars, of --symbols from --start to --end.")
    read.add_argument("paths", nargs="+", metavar="PATH")
    read.add_argument("--kind", choices=("day", "minute"),
                      help="the kind of bar file (default: from the file names)")
    read.add_argument("--markets", type=prefixes, metavar="XX=N,...",
                      help="market numbers of file name prefixes (default sz=0,sh=1,bj=2)")
    read.add_argument("--price-coeff", type=float, default=0.01, metavar="X",
                      help=".day files: price scale (default 0.01)")
    read.add_argument("--vol-coeff", type=float, default=1.0, metavar="X",
                      help=".day files: volume scale (default 1.0: shares)")
    read.add_argument("--columns", type=names, metavar="NAME,...",
                      help="only these columns, in this order")
    read.add_argument("--threads", type=count, metavar="N", help="reader threads")
    cli_store.add_read_options(read)
    add_output(read)

    for name, summary in (("bars", "bars of many securities, through a pool of connections"),
                          ("quotes", "quote snapshots of many securities"),
                          ("ticks", "the latest transactions of many securities")):
        sub = command(name, run_download, summary,
                      f"Download {summary.split(',')[0]} on several connections at once "
                      "(pelqo.Pool), with a progress bar on a terminal for long downloads. "
                      "What did not arrive is named on stderr, and the status is 1.")
        sub.add_argument("securities", nargs="*", type=security, metavar="SECURITY",
                         help=f"a security: {SECURITY_HELP}")
        sub.add_argument("--file", metavar="FILE",
                         help="more securities, one per line or separated by commas "
                              "(# starts a comment)")
        sub.add_argument("--server", type=server_address, action="append", required=True,
                         metavar="IP:PORT", help="a quote server; repeat it for several")
        sub.add_argument("--connections", type=count, default=4, metavar="N",
                         help="connections in all, spread over the servers (default 4)")
        if name == "bars":
            sub.add_argument("--interval", "--category", dest="category", type=category,
                             default=9, metavar="NAME_OR_N",
                             help="1d (default), 1w, 1M, 1q, 1y, 1m, 5m, 15m, 30m, 60m, "
                                  "or a category number")
            sub.add_argument("--start", type=when, metavar="DATE",
                             help="the first day (YYYY-MM-DD) or minute ('YYYY-MM-DD hh:mm') "
                                  "to keep; the pool pages back only as far as it")
            sub.add_argument("--end", type=when, metavar="DATE",
                             help="the last day or minute to keep (inclusive)")
            sub.add_argument("--count", type=count, metavar="N",
                             help="the latest N bars per security, up to --end (default "
                                  "without --start: 800)")
            sub.add_argument("--adjust", choices=("qfq", "hfq"),
                             help="prices adjusted for dividends, bonus shares, rights and "
                                  "splits: qfq forward (the last bar keeps its price), hfq "
                                  "backward (the first bar does); the events are downloaded "
                                  "too")
        else:
            sub.add_argument("--count", type=count, default=2000, metavar="N",
                             help="the latest N per security (paged by the pool; default 2000)")
        if name != "quotes":
            sub.add_argument("--offset", type=int, default=0, metavar="N",
                             help="skip the latest N first (default 0)")
        sub.add_argument("--progress", action=argparse.BooleanOptionalAction,
                         help=f"show a progress bar (default: on a terminal, for more than "
                              f"{PROGRESS_FROM} securities)")
        add_output(sub)

    cli_store.add_commands(command, server_address, count)

    chart = command("chart", run_chart, "draw candlesticks with volume bars",
                    "Draw the bars of a .day, .lc1 or .lc5 file, or of a security from a "
                    "server, as candlesticks over volume bars (needs pelqo[chart]).")
    chart.add_argument("source", metavar="FILE_OR_SECURITY")
    chart.add_argument("-o", "--output", required=True, metavar="FILE",
                       help="the picture to write: .png, .svg or .pdf")
    chart.add_argument("--server", type=server_address, metavar="IP:PORT",
                       help=f"the quote server for a security ({SECURITY_HELP})")
    chart.add_argument("--interval", "--category", dest="category", type=category, default=9,
                       metavar="NAME_OR_N",
                       help="the bars' interval for a security: 1d (default), 1w, 1M, 1q, 1y, "
                            "1m, 5m, 15m, 30m, 60m, or a category number")
    chart.add_argument("--from", dest="first", type=moment, metavar="DATE",
                       help="the first day (YYYY-MM-DD) or minute ('YYYY-MM-DD hh:mm') to show")
    chart.add_argument("--to", dest="last", type=moment, metavar="DATE",
                       help="the last day or minute to show")
    chart.add_argument("--count", type=count, metavar="N",
                       help="at most the last N bars of the range (from a server without "
                            "--from: 120)")
    chart.add_argument("--size", type=pixels, default=(1200, 700), metavar="WxH",
                       help="picture size in pixels (default 1200x700)")
    chart.add_argument("--title", help="the chart's title (default: the source)")
    chart.add_argument("--price-coeff", type=float, default=0.01, metavar="X",
                       help=".day files: price scale (default 0.01)")
    chart.add_argument("--vol-coeff", type=float, default=0.01, metavar="X",
                       help=".day files: volume scale (default 0.01)")

    add_watch(command("watch", run_watch, "quotes of securities, again every few seconds",
                      "Ask for the quotes of the securities on a fixed schedule (pelqo.watch) "
                      "and show each tick: a refreshed table on a terminal, a CSV block per "
                      "tick (header and rows) into a pipe. Securities that did not arrive in "
                      "a tick are named in the table's status line, or on stderr. Ctrl-C "
                      "ends it."))
    return top


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if not getattr(args, "run", None):
        parser().print_help()
        return 1
    name = f"pelqo {args.command}"
    try:
        return int(args.run(args))
    except (CommandError, ExportError) as exc:
        message = str(exc)
    except KeyboardInterrupt:
        print(f"{name}: interrupted", file=sys.stderr)
        return 130
    except Terminated as exc:
        # The half-written file is gone; end as the signal would have.
        signal.signal(exc.signum, signal.SIG_DFL)
        os.kill(os.getpid(), exc.signum)
        return 128 + exc.signum
    except BrokenPipeError:
        # The reader of stdout went away (| head): not worth a message.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except (OSError, ValueError) as exc:
        message = f"{type(exc).__name__}: {exc}"
    except Exception as exc:  # noqa: BLE001 - still one line, with its kind
        message = f"{type(exc).__name__}: {exc}"
    print(f"{name}: {message}", file=sys.stderr)
    return 1
