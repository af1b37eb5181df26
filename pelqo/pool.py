"""Bulk downloads on many connections (being built)."""

from __future__ import annotations

from typing import Any, NamedTuple


class Failure(NamedTuple):
    market: int
    code: str
    error: str


class DownloadError(Exception):
    """Some securities did not arrive (being built)."""


class Pool:
    def __init__(self, servers: Any, **options: Any) -> None:
        raise NotImplementedError("pelqo.Pool is being built")


def _todo(*args: Any, **kwargs: Any) -> Any:
    raise NotImplementedError("being built")


download_bars = download_quotes = download_transactions = download_xdxr = download_finance = _todo
