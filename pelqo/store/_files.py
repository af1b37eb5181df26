"""The store's data files: Arrow IPC files of one record batch, written once
and never changed, memory-mapped for reading.

A bars file is sorted by (symbol, time); its schema metadata holds the row
where each symbol's run starts, so that a read finds a symbol's rows without
looking at the symbol column.
"""

from __future__ import annotations

import json
import os
import secrets
import zlib
from dataclasses import dataclass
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


def write_file(pa: Any, root: str, name: str, table: Any, index: bool) -> dict[str, Any]:
    """Writes `table` as file `name` under `root` (the commit that lists it
    syncs it to disk); returns its manifest entry (without the time range)."""
    return _write(pa, root, name, table, index)[0]


def write_bars(pa: Any, root: str, name: str, table: Any) -> tuple[dict[str, Any], Mapped]:
    """write_file for a bars table, with the file's batch: the writer knows
    it whole, so a read right after the commit need not check it. A small
    file's batch is the table as written (opening a reader on the file
    costs more than the write); a large one is mapped, to stay in the
    system's cache rather than this process's memory."""
    import numpy as np

    entry, index, written = _write(pa, root, name, table, True)
    assert index is not None
    batches = written.to_batches()
    # (Counting whole buffers: a slice of a larger table's would hold it.)
    if len(batches) == 1 and batches[0].get_total_buffer_size() <= _KEEP_WRITTEN:
        batch = batches[0]
    else:
        batch = pa.ipc.open_file(pa.memory_map(os.path.join(root, name))).get_batch(0)
    return entry, _mapped(pa, name, batch, index[0], np.asarray(index[1], dtype=np.int64))


def _write(pa: Any, root: str, name: str, table: Any, index: bool
           ) -> tuple[dict[str, Any], tuple[list[str], list[int]] | None, Any]:
    """(entry, the symbol index, the table as written)."""
    table = table.combine_chunks()
    found = None
    if index:
        found = runs(pa, table["symbol"])
        meta = json.dumps({"symbols": found[0], "starts": found[1]}, separators=(",", ":"))
        table = table.replace_schema_metadata({_INDEX_KEY: meta.encode()})
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if table.nbytes < _IN_MEMORY:
        sink = pa.BufferOutputStream()
        with pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table, max_chunksize=max(len(table), 1))
        data = sink.getvalue()
        with open(path, "wb") as f:
            f.write(data)
        return {"file": name, "rows": len(table), "bytes": data.size,
                "crc32": zlib.crc32(data)}, found, table
    with pa.OSFile(path, "wb") as out:
        with pa.ipc.new_file(out, table.schema) as writer:
            writer.write_table(table, max_chunksize=max(len(table), 1))
    return {"file": name, "rows": len(table), "bytes": os.path.getsize(path),
            "crc32": checksum(path)}, found, table


def runs(pa: Any, symbols: Any) -> tuple[list[str], list[int]]:
    """The distinct values of a sorted text column and the row where each
    run starts, with the column's length last."""
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    if len(symbols) == 0:
        return [], [0]
    encoded = pc.run_end_encode(symbols)
    ends = encoded.run_ends if hasattr(encoded, "run_ends") else encoded.chunk(0).run_ends
    values = encoded.values if hasattr(encoded, "values") else encoded.chunk(0).values
    return values.to_pylist(), [0] + ends.to_pylist()


@dataclass
class Mapped:
    """One bars file, mapped: its batch, its symbols in order with the row
    each starts at, and its time column as numbers."""

    name: str
    batch: Any
    symbols: list[str]
    starts: Any  # numpy int64, len(symbols) + 1
    position: dict[str, int]
    times: Any  # numpy int32 days or int64 seconds
    _keys: Any = None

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
    return _mapped(pa, name, batch, symbols, starts)


def _mapped(pa: Any, name: str, batch: Any, symbols: list[str], starts: Any) -> Mapped:
    import numpy as np

    column = batch.column(3)
    width = 4 if pa.types.is_date32(column.type) else 8
    times = np.frombuffer(column.buffers()[1], dtype=np.int32 if width == 4 else np.int64,
                          count=len(column), offset=column.offset * width)
    return Mapped(name, batch, symbols, starts, dict(zip(symbols, range(len(symbols)))), times)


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
