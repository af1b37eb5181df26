"""pelqo: fast, exact access to ZEL quote servers and ZEL bar files."""

from pelqo._version import __version__
from pelqo.errors import DownloadError, PanicException, StoreError, SyncError
from pelqo._core import ZelClient, ping_servers, read_daily_bars, read_minute_bars
from pelqo.table import FileFailure, Table, read_bars
from pelqo.adjustment import adjust, adjust_factors
from pelqo.symbols import INTERVALS, MARKET_PREFIXES, parse_security, symbol_of
from pelqo.store import Store, SyncReport
from pelqo.pool import (
    Failure,
    Pool,
    download_bars,
    download_finance,
    download_quotes,
    download_transactions,
    download_xdxr,
)
from pelqo.feed import Feed, Snapshot, watch

__all__ = [
    "read_daily_bars",
    "read_minute_bars",
    "ping_servers",
    "ZelClient",
    "Table",
    "read_bars",
    "FileFailure",
    "adjust",
    "adjust_factors",
    "Pool",
    "DownloadError",
    "Failure",
    "download_bars",
    "download_quotes",
    "download_transactions",
    "download_xdxr",
    "download_finance",
    "watch",
    "Feed",
    "Snapshot",
    "PanicException",
    "symbol_of",
    "parse_security",
    "INTERVALS",
    "MARKET_PREFIXES",
    "Store",
    "StoreError",
    "SyncReport",
    "SyncError",
]
