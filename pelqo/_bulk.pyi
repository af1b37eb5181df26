"""pelqo._bulk: the native half of the bulk layer (``pelqo.Table``).

Conversions to other libraries return their own objects; they are typed
``Any`` here so that none of those libraries is needed to type-check code
that uses pelqo.
"""

from collections.abc import Iterable, Iterator
from typing import Any, SupportsIndex, final

from pelqo.pool import Failure

#: The largest market number.
MAX_MARKET: int
#: The largest bar category number.
MAX_CATEGORY: int
#: The largest port number.
MAX_PORT: int
#: The most securities one quotes request can carry.
MAX_QUOTE_BATCH: int

def _choice(value: object, name: str, choices: tuple[str, ...]) -> Any:
    """value when it is one of choices, with the messages of the native arguments."""
def _integer(value: object, name: str, low: int, high: int | None = None) -> int:
    """value as an int in low..high (no upper end when high is None), with the
    messages of the native arguments."""

class PanicException(BaseException):
    """An internal fault of the native core (made by ``pelqo._core``, one class
    per process); ``pelqo.PanicException`` is this class."""

@final
class Column:
    """One column of a Table. Numeric and time columns export the buffer
    protocol (read-only): ``numpy.asarray(column)`` shares the table's memory
    (dates as int32 days, times as int64 seconds; ``to_numpy()`` types them)."""

    @property
    def name(self) -> str: ...
    @property
    def type(self) -> str:
        """The Arrow type: "uint8", "string" ("large_string" past 2 GiB of text),
        "date32[day]", "timestamp[s]", "double", ..."""
    @property
    def null_count(self) -> int: ...
    @property
    def validity(self) -> memoryview | None:
        """The validity bitmap (bit i set: row i holds a value); None without nulls."""
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: SupportsIndex) -> Any:
        """float, int, str, datetime.date, datetime.datetime, datetime.time, or None for a null."""
    def __iter__(self) -> Iterator[Any]: ...
    def to_list(self) -> list[Any]: ...
    def to_numpy(self) -> Any:
        """A numpy.ndarray; times as datetime64 (NaT for nulls). Needs the 'numpy' extra."""
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...

@final
class Table:
    """An immutable columnar table; made by pelqo.read_bars and the pool, not by users."""

    def __len__(self) -> int: ...
    @property
    def columns(self) -> tuple[str, ...]: ...
    @property
    def failures(self) -> list[Any] | None:
        """With errors="collect": what did not arrive (a pool's Failure) or did not
        read (read_bars' FileFailure), an empty list when nothing failed; else None."""
    def __getitem__(self, name: str) -> Column: ...
    def __iter__(self) -> Iterator[str]: ...
    def __contains__(self, name: object) -> bool: ...
    def head(self, n: SupportsIndex = 5) -> Table:
        """The first n rows (all when there are fewer), sharing the buffers."""
    def tail(self, n: SupportsIndex = 5) -> Table:
        """The last n rows (all when there are fewer), sharing the buffers."""
    def select(self, columns: str | Iterable[str]) -> Table:
        """Those columns in that order, sharing the buffers; ValueError for an unknown name."""
    def _repr_html_(self) -> str: ...
    def to_pandas(self) -> Any:
        """A pandas.DataFrame. Needs the 'pandas' extra."""
    def to_polars(self) -> Any:
        """A polars.DataFrame sharing the buffers. Needs the 'polars' extra."""
    def to_arrow(self) -> Any:
        """A pyarrow.Table sharing the buffers. Needs the 'arrow' extra."""
    def to_numpy(self) -> dict[str, Any]:
        """numpy arrays by column name; times as datetime64. Needs the 'numpy' extra."""
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]: ...
    def _take(self, rows: list[int], /) -> Table:
        """A new table of these rows, in this order."""

def read_bar_files(
    paths: list[str],
    kind: str,
    price_coeff: object,
    vol_coeff: object,
    threads: object,
    markets: bytes | None,
    codes: list[str] | None,
    time_range: tuple[int, int] | None = None,
    columns: tuple[int, ...] | None = None,
    collect: bool = False,
    /,
) -> Table: ...
def gather_batches(batches: list[Any], ranges: object | None, lend: bool = True, /) -> Table:
    """Rows of Arrow record batches of one schema (objects with
    __arrow_c_array__) as one Table: every row in order (ranges None), or
    the rows of ranges, a buffer of int64 triples (batch, start, stop). Rows
    that are one run of one batch are lent in place (the Table holds the
    batch) unless lend is false; others are copied."""
def adjust_bars(
    bars: object, events: object, forward: bool, method: str, anchor_day: int | None,
    threads: object, failures: list[Failure] | None = None, /,
) -> Table: ...
def adjustment_factors(events: object, bars: object, /) -> Table: ...
def _write_text(table: Table, format: str, columns: tuple[int, ...], names: tuple[str, ...],
                out: int | Any, /) -> None: ...
def _share_rows(table: Table, columns: tuple[int, ...], begin: int, count: int, /) -> Table: ...
def _rebuild(rows: int, specs: tuple[Any, ...], buffers: tuple[Any, ...], failures: object, /) -> Table: ...
