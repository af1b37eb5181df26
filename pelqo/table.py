"""Columnar tables and whole folders of bar files (being built)."""

from __future__ import annotations

from typing import Any


class Table:
    """An immutable columnar table (being built)."""

    def __init__(self) -> None:
        raise NotImplementedError("pelqo.Table is being built")


def read_bars(source: Any, **options: Any) -> Table:
    raise NotImplementedError("pelqo.read_bars is being built")
