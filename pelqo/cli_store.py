"""The store's commands of `pelqo`: sync, store, and read from a store.

    pelqo sync market --server IP:PORT --symbols symbols.txt --interval 1d --start 2015-01-01
    pelqo store market info|check|compact|vacuum
    pelqo read market --symbols sh600036 --start 2024-01-01 -o bars.parquet
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable
from typing import Any

from pelqo.errors import CommandError, StoreError, SyncError
from pelqo.store._manifest import MANIFEST

Command = Callable[[str, Callable[[argparse.Namespace], int], str, str], argparse.ArgumentParser]


def is_store(path: str) -> bool:
    """Whether `path` is a store's folder (pelqo read reads it as one)."""
    return os.path.isfile(os.path.join(path, MANIFEST))


def _securities(items: list[str], listed: Callable[[str, Callable[[str], Any]], list[Any]],
                ) -> list[str]:
    """Symbols given one by one or in files (one or more per line)."""
    from pelqo.symbols import parse_security, symbol_of

    def one(text: str) -> str:
        try:
            return symbol_of(*parse_security(text))
        except (TypeError, ValueError) as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    out: list[str] = []
    for item in items:
        if os.path.isfile(item):
            out += listed(item, one)
        else:
            try:
                out.append(one(item))
            except argparse.ArgumentTypeError as exc:
                raise CommandError(f"{exc} (nor is it a file)") from None
    return out


def _open(path: str, create: bool) -> Any:
    from pelqo.store import Store

    if not create and not is_store(path):
        raise CommandError(f"no store at {path}")
    try:
        return Store(path)
    except (StoreError, OSError) as exc:
        raise CommandError(str(exc)) from None


def run_sync(args: argparse.Namespace) -> int:
    from pelqo.cli import listed

    symbols = _securities(args.symbols, listed)
    if not symbols:
        raise CommandError("no securities: give --symbols FILE|SYMBOL ...")
    store = _open(args.store, create=True)
    progress = args.progress if args.progress is not None else sys.stderr.isatty()
    try:
        report = store.sync(args.server, symbols, args.interval, start=args.start,
                            connections=args.connections, progress=progress,
                            xdxr=args.xdxr, errors="collect", batch=args.batch)
    except StoreError as exc:
        raise CommandError(str(exc)) from None
    except SyncError as exc:  # errors="collect" never raises it; kept for clarity
        report = exc.report
    print(f"{report.added} bars added, {report.replaced} replaced, "
          f"{len(symbols) - len(report.failures)} of {len(symbols)} securities up to date")
    if report.failures:
        from pelqo.symbols import symbol_of

        for f in report.failures:
            print(f"pelqo sync: {symbol_of(f.market, f.code)}: {f.error}", file=sys.stderr)
        raise CommandError(f"{len(report.failures)} of {len(symbols)} securities failed")
    return 0


def run_store(args: argparse.Namespace) -> int:
    store = _open(args.store, create=False)
    if args.action == "info":
        info = store.info()
        print(f"{info['path']}: generation {info['generation']}")
        for name, i in info["intervals"].items():
            print(f"  {name}: {i['bars']} bars of {i['symbols']} symbols, {i['first']} to "
                  f"{i['last']}, {i['files']} files, {i['bytes']} bytes")
        print(f"  xdxr: {info['xdxr']} events")
    elif args.action == "check":
        problems = store.check()
        for p in problems:
            print(p)
        if problems:
            raise CommandError(f"{len(problems)} problems in {store.path}")
        print(f"{store.path}: sound")
    elif args.action == "compact":
        print(f"{store.compact()} files fewer (pelqo store STORE vacuum frees their space)")
    else:
        removed = store.vacuum()
        print(f"{len(removed)} files removed")
    return 0


def run_read(args: argparse.Namespace, emit: Callable[[Any, argparse.Namespace], None]) -> int:
    """`pelqo read STORE ...`: bars from a store."""
    from pelqo.cli import listed

    store = _open(args.paths[0], create=False)
    symbols = _securities(args.symbols, listed) if args.symbols else None
    try:
        table = store.bars(symbols, args.interval or "1d", start=args.start, end=args.end,
                           columns=getattr(args, "columns", None))
    except ValueError as exc:
        raise CommandError(str(exc)) from None
    emit(table, args)
    return 0


def add_read_options(read: argparse.ArgumentParser) -> None:
    group = read.add_argument_group("selecting (bar files, or a store's folder as PATH)")
    group.add_argument("--symbols", nargs="+", metavar="FILE|SYMBOL",
                       help="only these securities (or those listed in FILE)")
    group.add_argument("--interval", metavar="NAME",
                       help="a store: 1m, 5m, 15m, 30m, 60m, 1d (default), 1w, 1M, 1q or 1y")
    group.add_argument("--start", metavar="DATE", help="the first day or time")
    group.add_argument("--end", metavar="DATE",
                       help="the last day or time (inclusive; a bare day: all of it)")


def add_commands(command: Command, server_address: Callable[[str], Any],
                 count: Callable[[str], int]) -> None:
    sync = command("sync", run_sync, "bring a local store up to date from quote servers",
                   "Download into the store STORE (created when missing) what is new for each "
                   "security: from its last stored bar, or from --start when it has none, "
                   "through a pool of connections. Commits as it goes: a sync that stops "
                   "keeps what it committed and the next one completes the rest. Prints what "
                   "was added; what did not arrive is listed on stderr, and the status is 1.")
    sync.add_argument("store", metavar="STORE")
    sync.add_argument("--server", type=server_address, action="append", required=True,
                      metavar="IP:PORT", help="a quote server; repeat it for several")
    sync.add_argument("--symbols", nargs="+", required=True, metavar="FILE|SYMBOL",
                      help="the securities (sh600036, 600036.SH, 1:600036), or files "
                           "listing them")
    sync.add_argument("--interval", default="1d", metavar="NAME",
                      help="1m, 5m, 15m, 30m, 60m, 1d (default), 1w, 1M, 1q or 1y")
    sync.add_argument("--start", required=True, metavar="DATE",
                      help="where the history of a security not yet stored starts")
    sync.add_argument("--connections", type=count, default=8, metavar="N",
                      help="connections in all, spread over the servers (default 8)")
    sync.add_argument("--batch", type=count, default=500, metavar="N",
                      help="securities downloaded and committed at a time (default 500)")
    sync.add_argument("--xdxr", action=argparse.BooleanOptionalAction, default=True,
                      help="refresh the securities' ex-rights events too (default: yes)")
    sync.add_argument("--progress", action=argparse.BooleanOptionalAction,
                      help="show a progress bar (default: on a terminal)")

    store = command("store", run_store, "inspect or maintain a local store",
                    "info: what the store holds; check: every problem found (status 1 when "
                    "any); compact: fold each year's (intraday: month's) files into one; "
                    "vacuum: remove the files the store no longer lists.")
    store.add_argument("store", metavar="STORE")
    store.add_argument("action", choices=("info", "check", "compact", "vacuum"))
