"""Writing results out: a terminal table, CSV, JSON or Parquet.

The command line turns every result into `Rows` (column names and rows of
plain Python values), or keeps a `pelqo.Table` as it is for Parquet. CSV,
JSON and the terminal table need nothing beyond the standard library;
Parquet needs pyarrow (the `pelqo[arrow]` extra).
"""

from __future__ import annotations

import csv
import datetime
import io
import json
import math
import os
import sys
import unicodedata
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import IO, Any

from pelqo.errors import ExportError as ExportError, OutputError
from pelqo._output_file import is_device_or_pipe, is_stdout, write_output

FORMATS = ("table", "csv", "json", "parquet")
_SUFFIXES = {".csv": "csv", ".json": "json", ".parquet": "parquet", ".pq": "parquet",
             ".txt": "table"}


@dataclass
class Rows:
    """A result as named columns of plain values (int, float, str, date,
    datetime, time, or None), all of one length."""

    columns: list[str]
    data: list[list[Any]]

    @classmethod
    def from_rows(cls, columns: Sequence[str], rows: Iterable[Sequence[Any]]) -> "Rows":
        rows = list(rows)
        return cls(list(columns), [list(c) for c in zip(*rows)] if rows else
                   [[] for _ in columns])

    @classmethod
    def from_records(cls, records: Iterable[Mapping[str, Any]],
                     columns: Sequence[str] | None = None) -> "Rows":
        """Dicts as rows; the columns are those given, or every key in the
        order first seen (a record without a key gives None there)."""
        records = list(records)
        if columns is None:
            seen: dict[str, None] = {}
            for record in records:
                seen.update(dict.fromkeys(record))
            columns = list(seen)
        return cls(list(columns), [[r.get(c) for r in records] for c in columns])

    @classmethod
    def from_table(cls, table: Any) -> "Rows":
        """A `pelqo.Table` (or anything with `columns` and `t[name]`)."""
        names = list(table.columns)
        return cls(names, [column_values(table[name]) for name in names])

    def __len__(self) -> int:
        return len(self.data[0]) if self.data else 0

    def rows(self) -> Iterable[tuple[Any, ...]]:
        return zip(*self.data)


def column_values(column: Any) -> list[Any]:
    """One column of a table as a list of Python values."""
    if hasattr(column, "to_list"):
        return list(column.to_list())
    if hasattr(column, "to_pylist"):
        return list(column.to_pylist())
    if hasattr(column, "tolist"):
        return list(column.tolist())
    return list(column)


def format_for(fmt: str | None, output: str | None, terminal: bool) -> str:
    """The format to write: the one asked for, else the output file's suffix,
    else a table on a terminal and CSV into a pipe, a device or a file."""
    if fmt:
        return fmt
    if output is not None and not is_stdout(output):
        suffix = os.path.splitext(output)[1].lower()
        if suffix not in _SUFFIXES and is_device_or_pipe(output):
            return "csv"  # as into a pipe
        if suffix not in _SUFFIXES:
            known = ", ".join(sorted(_SUFFIXES))
            raise ExportError(f"cannot tell the format of {output!r} from its suffix "
                              f"({known}); give --format")
        return _SUFFIXES[suffix]
    return "table" if terminal else "csv"


# --- text forms ----------------------------------------------------------------


def text_value(value: Any) -> str:
    """A value as CSV and JSON write it: floats exactly (shortest repr), times
    in ISO form, None as the empty string."""
    if value is None:
        return ""
    if isinstance(value, float):
        return repr(value) if math.isfinite(value) else ("nan" if math.isnan(value) else
                                                         ("inf" if value > 0 else "-inf"))
    if isinstance(value, datetime.datetime):
        return value.isoformat(sep=" ")
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).hex()
    return str(value)


def cell(value: Any) -> str:
    """A value as the terminal table shows it: floats rounded to 4 places."""
    if isinstance(value, float) and math.isfinite(value):
        if value.is_integer() and abs(value) < 1e16:
            return str(int(value))
        return f"{value:.4f}".rstrip("0").rstrip(".")
    return text_value(value)


def width(text: str) -> int:
    """Columns that text takes in a terminal: wide (CJK) characters take two."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def write_table(rows: Rows, out: IO[str], max_rows: int | None = None) -> None:
    """Columns under their names; numbers right-aligned, text left-aligned.
    With max_rows, a longer result shows its first and last rows only."""
    count = len(rows)
    shown = list(range(count))
    if max_rows is not None and count > max_rows:
        half = max_rows // 2
        shown = shown[:half] + shown[-half:]
    skipped = count - len(shown)
    texts = [[cell(column[i]) for column in rows.data] for i in shown]
    numeric = [bool(column) and all(isinstance(v, (int, float)) or v is None for v in column)
               for column in rows.data]
    widths = [max([width(name)] + [width(row[i]) for row in texts])
              for i, name in enumerate(rows.columns)]

    def line(values: Sequence[str]) -> str:
        parts = []
        for text, w, right in zip(values, widths, numeric):
            pad = " " * (w - width(text))
            parts.append(pad + text if right else text + pad)
        return "  ".join(parts).rstrip()

    out.write(line(rows.columns) + "\n")
    out.write(line(["-" * w for w in widths]) + "\n")
    for i, row in enumerate(texts):
        if skipped and i == len(texts) // 2:
            out.write(f"... {skipped} more rows ...\n")
        out.write(line(row) + "\n")
    out.write(f"({count} row{'' if count == 1 else 's'})\n")


def text_column(values: Sequence[Any]) -> Iterable[str]:
    """A column's values as text_value writes them, with one converter for
    the whole column where its values share a type (repr of a float is
    already "nan" or "inf")."""
    kinds = set(map(type, values))
    if kinds <= {float, int}:
        return map(repr, values)
    if kinds <= {str}:
        return values
    if kinds <= {datetime.date}:
        return map(datetime.date.isoformat, values)
    return map(text_value, values)


def write_csv(rows: Rows, out: IO[str]) -> None:
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(rows.columns)
    writer.writerows(zip(*(text_column(column) for column in rows.data)))


#: JSON has no NaN or infinity: they are written as these strings, which
#: keeps them apart from a missing value (null).
JSON_NON_FINITE = {"nan": "NaN", "inf": "Infinity", "-inf": "-Infinity"}


def json_value(value: Any) -> Any:
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else JSON_NON_FINITE[repr(value)]
    return text_value(value)


def write_json(rows: Rows, out: IO[str]) -> None:
    """A JSON array of objects, one per row, keys in column order."""
    out.write("[")
    for i, row in enumerate(rows.rows()):
        record = {name: json_value(v) for name, v in zip(rows.columns, row)}
        out.write(("," if i else "") + "\n" + json.dumps(record, ensure_ascii=False))
    out.write("\n]\n" if len(rows) else "]\n")


def write_table_text(table: Any, fmt: str, out: Any) -> None:
    """A `pelqo.Table` as CSV or JSON into a file descriptor (int) or anything
    with a binary write() (which may take part of each chunk),
    formatted natively in runs of rows: the same text as write_csv and
    write_json give for `Rows.from_table(table)`."""
    from pelqo import _bulk

    first: dict[str, int] = {}
    for i, name in enumerate(table.columns):
        first.setdefault(name, i)  # t[name] is the first column of that name
    names = list(first) if fmt == "json" else list(table.columns)  # a JSON object holds a key once
    _bulk._write_text(table, fmt, tuple(first[n] for n in names), tuple(names), out)


class _TextSink:
    """The binary write() of a text stream that has no buffer underneath;
    each chunk is whole rows, so it decodes on its own."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream

    def write(self, data: bytes) -> None:
        self.stream.write(data.decode("utf-8"))


def _is_table(result: Any) -> bool:
    from pelqo import _bulk

    return isinstance(result, _bulk.Table)


# --- Parquet ---------------------------------------------------------------------


def arrow_table(result: Any) -> Any:
    try:
        import pyarrow  # type: ignore[import-untyped]
    except ImportError:
        raise ExportError("Parquet needs pyarrow: pip install 'pelqo[arrow]'") from None
    if isinstance(result, Rows):
        return pyarrow.table(dict(zip(result.columns, result.data)))
    return pyarrow.table(result)  # a pelqo.Table, through its Arrow stream


def write_parquet(table: Any, out: IO[bytes]) -> None:
    import pyarrow.parquet  # type: ignore[import-untyped]

    pyarrow.parquet.write_table(table, out)


# --- writing ----------------------------------------------------------------------


def as_rows(result: Any) -> Rows:
    return result if isinstance(result, Rows) else Rows.from_table(result)


def write(result: Any, fmt: str, output: str | None, max_rows: int | None = None) -> None:
    """Write a result (Rows or a pelqo.Table) in a format to a file, or to
    stdout when output is None, "-" or /dev/stdout. A regular file appears
    whole or not at all; a device or a pipe is written into; a symbolic
    link, a read-only file or anything else is never replaced. max_rows
    shortens a terminal table."""
    if is_stdout(output) and sys.stdout is None:
        raise ExportError("standard output is closed: give -o FILE")
    try:
        _write(result, fmt, output, max_rows)
    except OutputError as exc:
        raise ExportError(str(exc)) from None


def _write(result: Any, fmt: str, output: str | None, max_rows: int | None) -> None:
    if fmt == "parquet":
        if is_stdout(output) and sys.stdout.isatty():
            raise ExportError("Parquet is binary: give -o FILE or redirect stdout")
        arrow = arrow_table(result)  # fail before writing anything
        if is_stdout(output):
            buffer = io.BytesIO()
            write_parquet(arrow, buffer)
            sys.stdout.buffer.write(buffer.getvalue())
            sys.stdout.buffer.flush()
        else:
            assert output is not None
            write_output(output, lambda f: write_parquet(arrow, f), binary=True)
        return
    if fmt in ("csv", "json") and _is_table(result):
        if is_stdout(output):
            sys.stdout.flush()
            binary = getattr(sys.stdout, "buffer", None)
            write_table_text(result, fmt, binary if binary is not None else _TextSink(sys.stdout))
            sys.stdout.flush()
        else:
            def fill(f: IO[bytes]) -> None:
                f.flush()
                write_table_text(result, fmt, f.fileno())

            assert output is not None
            write_output(output, fill, binary=True)
        return
    writers: dict[str, Any] = {"table": lambda r, f: write_table(r, f, max_rows),
                               "csv": write_csv, "json": write_json}
    writer = writers[fmt]
    rows = as_rows(result)
    if is_stdout(output):
        writer(rows, sys.stdout)
        sys.stdout.flush()
    else:
        assert output is not None
        write_output(output, lambda f: writer(rows, f), binary=False)
