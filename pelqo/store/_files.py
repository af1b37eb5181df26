"""The store's data files: Arrow IPC files of one record batch, written once
and never changed, memory-mapped for reading.

A bars file is sorted by (symbol, time); its schema metadata holds the row
where each symbol's run starts, so that a read finds a symbol's rows without
looking at the symbol column.
"""

from __future__ import annotations

import bisect
import functools
import json
import os
import secrets
import zlib
from typing import Any

from pelqo.errors import StoreError as StoreError

_INDEX_KEY = b"pelqo.symbols"
_CHUNK = 1 << 22
# Files smaller than this are built in memory and written in one call.
_IN_MEMORY = 64 << 20
# A bars file this small that a Store writes it keeps as written.
_KEEP_WRITTEN = 4 << 20
# Composite sort keys: a symbol's number above the time, which for seconds
# since 1970 stays below 2**40 until the year 36812.
KEY_SHIFT = 40


def fsync_path(path: str) -> None:
    """Syncs a file or a folder (its entries) to disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def checksum(path: str) -> int:
    crc = 0
    with open(path, "rb", buffering=0) as f:
        while chunk := f.read(_CHUNK):
            crc = zlib.crc32(chunk, crc)
    return crc


def new_name(kind: str, label: str, generation: int) -> str:
    """A file name no other generation uses: a killed writer's leftovers are
    never taken for a later writer's file."""
    return f"{kind}/{label}-g{generation}-{secrets.token_hex(4)}.arrow"


def write_file(pa: Any, root: str, name: str, table: Any) -> dict[str, Any]:
    """Writes `table` as file `name` under `root` (the commit that lists it
    syncs it to disk); returns its manifest entry (without the time range)."""
    return _write(pa, root, name, table.combine_chunks())[0]


def write_bars(pa: Any, root: str, name: str, table: Any) -> tuple[dict[str, Any], Mapped]:
    """write_file for a bars table sorted by (symbol, time), with its symbol
    index, and the file's batch: the writer knows it whole, so a read right
    after the commit need not check it. A small file's batch is the table
    as written (opening a reader on the file costs more than the write); a
    large one is mapped, to stay in the system's cache rather than this
    process's memory."""
    table = table.combine_chunks()
    runs = symbol_runs(pa, table.column(0))
    table = table.replace_schema_metadata({_INDEX_KEY: runs.index()})
    entry, written = _write(pa, root, name, table)
    batches = written.to_batches()
    # (Counting whole buffers: a slice of a larger table's would hold it.)
    if len(batches) == 1 and batches[0].get_total_buffer_size() <= _KEEP_WRITTEN:
        batch = batches[0]
    else:
        batch = pa.ipc.open_file(pa.memory_map(os.path.join(root, name))).get_batch(0)
    return entry, Mapped(name, batch, runs.starts(), runs.symbols())


def _write(pa: Any, root: str, name: str, table: Any) -> tuple[dict[str, Any], Any]:
    """(entry, the table as written)."""
    path = os.path.join(root, name)
    if table.nbytes < _IN_MEMORY:
        sink = pa.BufferOutputStream()
        with pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table, max_chunksize=max(len(table), 1))
        data = sink.getvalue()
        fd = _create(path)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        return {"file": name, "rows": len(table), "bytes": data.size,
                "crc32": zlib.crc32(data)}, table
    os.close(_create(path))
    with pa.OSFile(path, "wb") as out:
        with pa.ipc.new_file(out, table.schema) as writer:
            writer.write_table(table, max_chunksize=max(len(table), 1))
    return {"file": name, "rows": len(table), "bytes": os.path.getsize(path),
            "crc32": checksum(path)}, table


def _create(path: str) -> int:
    """A new file, opened to write, and its folder when missing."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    try:
        return os.open(path, flags, 0o644)
    except FileNotFoundError:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return os.open(path, flags, 0o644)


class SymbolRuns:
    """A text column sorted by symbol, as a bars file's index sees it: the
    row where each symbol's run starts, the symbols, the index's text, and
    whether every row is a symbol of its own in order. Each is worked out
    when first asked for."""

    def __init__(self, pa: Any, column: Any) -> None:
        self._pa = pa
        self._column = column
        self._starts: Any = None
        self._symbols: list[str] | None = None
        self._index: bytes | None = None
        self._increasing: bool | None = None

    def increasing(self) -> bool:
        """Whether each row's symbol is above the one before."""
        if self._increasing is None:
            import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

            c = self._column
            self._increasing = len(c) < 2 or bool(pc.all(pc.greater(c[1:], c[:-1])).as_py())
        return self._increasing

    def starts(self) -> Any:
        """The row where each run starts, with the column's length last
        (numpy int64)."""
        if self._starts is None:
            import numpy as np
            import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

            c, n = self._column, len(self._column)
            if n < 2 or self._increasing:
                self._starts = np.arange(n + 1, dtype=np.int64)
            else:
                changed = pc.not_equal(c[1:], c[:-1]).to_numpy(zero_copy_only=False)
                self._starts = np.concatenate(([0], np.flatnonzero(changed) + 1, [n])
                                              ).astype(np.int64)
        return self._starts

    def symbols(self) -> list[str]:
        if self._symbols is None:
            starts = self.starts()
            distinct = self._column
            if len(starts) - 1 != len(distinct):
                distinct = distinct.take(self._pa.array(starts[:-1]))
            self._symbols = distinct.to_pylist()
        return self._symbols

    def index(self) -> bytes:
        """The index as a file's metadata holds it: JSON of the symbols and
        the row each starts at."""
        if self._index is None:
            import numpy as np

            starts, names, c = self.starts(), self.symbols(), self._column
            runs = len(names)
            numbers = (_counting(runs) if runs == len(c)
                       else ",".join(map(str, starts.tolist())))
            text = None
            if runs and self._pa.types.is_string(c.type):
                # Symbols holding no quote, backslash or control character
                # are their own JSON (a market's symbols): joined, not encoded.
                offsets = np.frombuffer(c.buffers()[1], dtype=np.int32, count=len(c) + 1,
                                        offset=c.offset * 4)
                raw = np.frombuffer(c.buffers()[2], dtype=np.uint8)[offsets[0]:offsets[-1]]
                if not ((raw < 0x20) | (raw == 0x22) | (raw == 0x5C)).any():
                    text = '"' + '","'.join(names) + '"'
            if text is None:
                text = json.dumps(names, separators=(",", ":"))[1:-1]
            self._index = f'{{"symbols":[{text}],"starts":[{numbers}]}}'.encode()
        return self._index


# The runs of the last symbol column seen, by its bytes: day after day a
# market's bars hold the same symbols, whose runs and index are then known.
_last_runs: tuple[bytes, SymbolRuns] | None = None
# A longer column is not kept (its bytes would be the key).
_RUNS_KEPT = 100_000


def symbol_runs(pa: Any, symbols: Any) -> SymbolRuns:
    """The runs of a text column (a pyarrow Array or ChunkedArray)."""
    global _last_runs
    import numpy as np

    column = symbols.combine_chunks() if hasattr(symbols, "combine_chunks") else symbols
    n = len(column)
    if n > _RUNS_KEPT or not pa.types.is_string(column.type) or column.null_count:
        return SymbolRuns(pa, column)
    offsets = np.frombuffer(column.buffers()[1], dtype=np.int32, count=n + 1,
                            offset=column.offset * 4)
    data = column.buffers()[2]
    size = int(offsets[-1] - offsets[0])
    if data is not None and data.size > 2 * size + 4096:
        # A slice of a larger column: keeping it would keep the whole.
        return SymbolRuns(pa, column)
    text = b"" if data is None else memoryview(data)[offsets[0]:offsets[-1]].tobytes()
    key = n.to_bytes(8, "little") + (offsets - offsets[0]).tobytes() + text
    if _last_runs is not None and _last_runs[0] == key:
        return _last_runs[1]
    runs = SymbolRuns(pa, column)
    _last_runs = key, runs
    return runs


@functools.lru_cache(maxsize=4)
def _counting(n: int) -> str:
    """ "0,1,...,n": the run starts of a file holding one row per symbol."""
    return ",".join(map(str, range(n + 1)))


def raw_times(np_: Any, column: Any) -> Any:
    """The time column's numbers: int32 days or int64 seconds."""
    if hasattr(column, "combine_chunks"):
        chunk = column.chunk(0) if column.num_chunks == 1 else column.combine_chunks()
    else:
        chunk = column
    width = 4 if str(chunk.type) == "date32[day]" else 8
    return np_.frombuffer(chunk.buffers()[1], dtype=np_.int32 if width == 4 else np_.int64,
                          count=len(chunk), offset=chunk.offset * width)


class Mapped:
    """One bars file, mapped: its batch, its symbols in order with the row
    where each one's run starts, and its time column as numbers."""

    def __init__(self, name: str, batch: Any, starts: Any, symbols: list[str]) -> None:
        import numpy as np

        self.name = name
        self.batch = batch
        self.symbols = symbols
        self.starts = starts  # numpy int64, len(symbols) + 1
        self.times = raw_times(np, batch.column(3))
        self._position: dict[str, int] | None = None
        self._keys: Any = None

    @property
    def position(self) -> dict[str, int]:
        """Each symbol's number in the file (built when first asked for)."""
        if self._position is None:
            self._position = dict(zip(self.symbols, range(len(self.symbols))))
        return self._position

    def find(self, symbol: str) -> int | None:
        """The number of `symbol` in the file, or None: a binary search of
        the sorted symbols, no table to build for a file read once."""
        if self._position is not None:
            return self._position.get(symbol)
        k = bisect.bisect_left(self.symbols, symbol)
        return k if k < len(self.symbols) and self.symbols[k] == symbol else None

    def keys(self) -> Any:
        """(symbol's position << KEY_SHIFT) + time of every row, ascending."""
        if self._keys is None:
            import numpy as np

            ids = np.repeat(np.arange(len(self.symbols), dtype=np.int64), np.diff(self.starts))
            self._keys = (ids << KEY_SHIFT) + self.times.astype(np.int64)
        return self._keys


def open_file(pa: Any, root: str, entry: dict[str, Any], schema: Any) -> Mapped:
    """Maps a listed file, checking it is whole and what the manifest says:
    its size, the IPC footer and structure, the schema, the row count and
    the index. StoreError naming the file otherwise; FileNotFoundError when
    it is gone (a generation that vacuum has cleared meanwhile)."""
    import numpy as np

    name = entry["file"]
    path = os.path.join(root, name)
    source = pa.memory_map(path)
    try:
        if source.size() != entry["bytes"]:
            raise StoreError(f"damaged store file {name}: {source.size()} bytes, the manifest "
                             f"lists {entry['bytes']}")
        try:
            reader = pa.ipc.open_file(source)
            if reader.num_record_batches != 1:
                raise StoreError(f"damaged store file {name}: {reader.num_record_batches} "
                                 f"record batches, not 1")
            batch = reader.get_batch(0)
            batch.validate()
        except (pa.ArrowException, OSError) as e:
            raise StoreError(f"damaged store file {name}: {e}") from None
        if not batch.schema.equals(schema, check_metadata=False):
            raise StoreError(f"damaged store file {name}: its columns are not the store's")
        if batch.num_rows != entry["rows"]:
            raise StoreError(f"damaged store file {name}: {batch.num_rows} rows, the manifest "
                             f"lists {entry['rows']}")
        try:
            index = json.loads((batch.schema.metadata or {})[_INDEX_KEY])
            symbols, starts = index["symbols"], np.asarray(index["starts"], dtype=np.int64)
            sound = (len(starts) == len(symbols) + 1 and starts[0] == 0
                     and starts[-1] == batch.num_rows and bool(np.all(np.diff(starts) > 0)))
        except (KeyError, ValueError, TypeError):
            sound = False
        if not sound:
            raise StoreError(f"damaged store file {name}: its symbol index is unreadable")
    except BaseException:
        source.close()
        raise
    return Mapped(name, batch, starts, symbols)


def read_events(pa: Any, root: str, entry: dict[str, Any]) -> Any:
    """The events file as a pyarrow Table (mapped)."""
    name = entry["file"]
    source = pa.memory_map(os.path.join(root, name))
    if source.size() != entry["bytes"]:
        raise StoreError(f"damaged store file {name}: {source.size()} bytes, the manifest "
                         f"lists {entry['bytes']}")
    try:
        table = pa.ipc.open_file(source).read_all()
        table.validate()
    except (pa.ArrowException, OSError) as e:
        raise StoreError(f"damaged store file {name}: {e}") from None
    if table.num_rows != entry["rows"]:
        raise StoreError(f"damaged store file {name}: {table.num_rows} rows, the manifest lists "
                         f"{entry['rows']}")
    return table
