"""Text columns with 64-bit offsets (Arrow's large_string): taken in from
Arrow as they are, and handed on unchanged by every path that reads text.
pyarrow is the reader of what comes out; the same table with plain strings
is the oracle for the paths whose plain-string form is tested elsewhere."""
import datetime as dt
import io
import pickle

import pyarrow as pa
import pytest

import pelqo
from pelqo import _bulk
from pelqo._export import Rows, write_csv, write_json, write_table_text

DAYS = [dt.date(2024, 1, d) for d in (2, 3, 4, 5)]


def bars_arrow(text_type):
    """Two securities of four days, with a text column that has a null and
    text beyond ASCII."""
    rows = [(m, c, d) for m, c in ((0, "000001"), (1, "600036")) for d in DAYS]
    close = [10.0, 10.5, 7.8, 7.9, 30.0, 30.5, 31.0, 30.25]
    return pa.table({
        "symbol": pa.array([("sz" if m == 0 else "sh") + c for m, c, _ in rows], text_type),
        "market": pa.array([m for m, _, _ in rows], pa.uint8()),
        "code": pa.array([c for _, c, _ in rows], text_type),
        "date": pa.array([d for _, _, d in rows], pa.date32()),
        "open": close, "high": close, "low": close, "close": close,
        "volume": [100.0 * i for i in range(8)],
        "note": pa.array(["平安", None, "", "a,b\"c", "x\ny", "é", None, "招商银行"], text_type),
    })


def events_arrow(text_type):
    cols = {"market": pa.array([0], pa.uint8()), "code": pa.array(["000001"], text_type),
            "date": pa.array([DAYS[2]], pa.date32()), "category": pa.array([1], pa.uint8())}
    for k, v in (("fenhong", 2.0), ("peigujia", 0.0), ("songzhuangu", 3.0), ("peigu", 0.0)):
        cols[k] = pa.array([v])
    cols["suogu"] = pa.array([None], pa.float64())
    return pa.table(cols)


def no_events(text_type):
    return events_arrow(text_type).slice(0, 0)


def as_plain(table):
    """The pyarrow table with every large_string column as string."""
    return table.cast(pa.schema([pa.field(f.name, pa.string() if f.type == pa.large_string()
                                          else f.type) for f in table.schema]))


@pytest.fixture(params=["adjust", "gather"])
def wide(request):
    """The large_string bars as a pelqo.Table, through the Arrow C stream
    import (pelqo.adjust with no events) or the batch gather."""
    bars = bars_arrow(pa.large_string())
    if request.param == "adjust":
        return pelqo.adjust(bars, no_events(pa.large_string()))
    return _bulk.gather_batches(bars.to_batches(max_chunksize=3), None)


def test_large_strings_come_in_and_go_out_as_they_are(wide):
    want = bars_arrow(pa.large_string())
    assert pa.table(wide).equals(want)
    assert wide["code"].type == "large_string"
    assert wide.to_pandas().equals(want.to_pandas(date_as_object=False))
    import polars as pl
    assert pl.DataFrame(wide).equals(pl.from_arrow(want))
    note = wide["note"]
    assert note.to_list() == want["note"].to_pylist()
    assert (note[0], note[1], note[-1]) == ("平安", None, "招商银行")
    assert list(note.to_numpy()) == want["note"].to_pylist()
    with pytest.raises(BufferError, match="holds text"):
        memoryview(note)
    assert "large_string" in repr(wide) and "招商银行" in repr(wide)
    assert "large_string" in wide._repr_html_()


def test_views_and_taken_rows_keep_the_offsets(wide):
    want = bars_arrow(pa.large_string())
    assert pa.table(wide.head(3)).equals(want.slice(0, 3))
    assert pa.table(wide.tail(3)).equals(want.slice(5))
    assert pa.table(wide.select(["note", "code"])).equals(want.select(["note", "code"]))
    taken = wide._take([7, 0, 1, 1])
    assert pa.table(taken).equals(want.take([7, 0, 1, 1]))


@pytest.mark.parametrize("protocol", [2, 5])
@pytest.mark.parametrize("part", ["whole", "tail"])
def test_pickles_keep_the_offsets(wide, protocol, part):
    want = bars_arrow(pa.large_string())
    if part == "tail":
        # A run of another table's rows: its text starts above 0.
        wide, want = wide.tail(3), want.slice(5)
    back = pickle.loads(pickle.dumps(wide, protocol=protocol))
    assert pa.table(back).equals(want)


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_csv_and_json_as_for_plain_strings(wide, fmt):
    out = io.BytesIO()
    write_table_text(wide, fmt, out)
    python = io.StringIO()
    (write_csv if fmt == "csv" else write_json)(Rows.from_table(wide), python)
    assert out.getvalue() == python.getvalue().encode()
    plain = io.BytesIO()
    write_table_text(_bulk.gather_batches(as_plain(pa.table(wide)).to_batches(), None), fmt, plain)
    assert out.getvalue() == plain.getvalue()


def test_adjusting_passes_large_strings_through():
    wide = pelqo.adjust(bars_arrow(pa.large_string()), events_arrow(pa.large_string()))
    plain = pelqo.adjust(bars_arrow(pa.string()), events_arrow(pa.string()))
    assert pa.table(plain).schema.field("code").type == pa.string()
    assert as_plain(pa.table(wide)).equals(pa.table(plain))
    assert pa.table(wide).schema == bars_arrow(pa.large_string()).schema
    assert pa.table(wide)["close"][0].as_py() != 10.0  # the event was applied


def test_a_small_table_keeps_plain_strings():
    t = _bulk.gather_batches(bars_arrow(pa.string()).to_batches(max_chunksize=3), None)
    assert pa.table(t).schema == bars_arrow(pa.string()).schema


def reduced(table):
    """The pickled state of a table, as lists to tamper with."""
    rebuild, (rows, specs, buffers, failures) = table.__reduce_ex__(2)
    return rebuild, rows, list(specs), [list(b) for b in buffers], failures


def with_column(state, name, values=None, text=None):
    rebuild, rows, specs, buffers, failures = state
    i = [s[0] for s in specs].index(name)
    buffers[i][0] = values if values is not None else buffers[i][0]
    buffers[i][1] = text if text is not None else buffers[i][1]
    return rebuild(rows, tuple(specs), tuple(tuple(b) for b in buffers), failures)


def offsets(values, width=8):
    return b"".join(v.to_bytes(width, "little", signed=True) for v in values)


@pytest.mark.parametrize("values,text,message", [
    (offsets([0, 6, 12, 18, 24, 30, 36, 42, 48], 4), None, "values buffer has 36 bytes, not 72"),
    (offsets([0, 6, 12, 18, 24, 30, 36, 50, 48]), None, "offsets out of order"),
    (offsets([0, 6, 12, 18, 24, 30, 36, 42, 49]), None, "offsets out of order"),
    (offsets([-1, 6, 12, 18, 24, 30, 36, 42, 48]), None, "offsets out of order"),
    (None, b"\xff" * 48, "not UTF-8"),
    (offsets([0, 6, 12, 18, 24, 30, 36, 42, 1 << 40]), None, "offsets out of order"),
], ids=["32-bit offsets", "falling", "past the text", "negative", "not UTF-8", "huge"])
def test_a_hostile_pickle_of_large_strings_is_refused(values, text, message):
    t = _bulk.gather_batches(bars_arrow(pa.large_string()).to_batches(), None)
    state = reduced(t)
    assert pa.table(with_column(state, "code")).equals(bars_arrow(pa.large_string()))
    with pytest.raises(ValueError, match=message):
        with_column(state, "code", values, text)
