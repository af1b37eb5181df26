"""Table.head, tail and select share the table's buffers; every consumer
(Arrow, pickling, numpy, pandas, polars) sees exactly the rows and columns
of the view, checked against pyarrow's own slicing of the whole table."""

import gc
import pickle
import struct

import numpy as np
import pytest

from pelqo import read_bars

pa = pytest.importorskip("pyarrow")

MINUTE = struct.Struct("<HH5fI4x")


def minute(day, clock, price):
    return MINUTE.pack((2024 - 2004) * 2048 + 300 + day, clock, price, price + 1,
                       price - 1, price, 1e6, 100)


@pytest.fixture(scope="module")
def whole(tmp_path_factory):
    """Three minute files of 7, 11 and 5 bars; every third bar has a day 0 (a null time), so nulls fall on and off byte
    boundaries of the validity bitmap."""
    folder = tmp_path_factory.mktemp("views")
    for name, n in (("sh600000.lc1", 7), ("sz000001.lc1", 11), ("sz300750.lc1", 5)):
        bars = [minute(0 if i % 3 == 0 else 1 + i % 28, 570 + i, 10.0 + i) for i in range(n)]
        (folder / name).write_bytes(b"".join(bars))
    t = read_bars(folder)
    assert t["datetime"].null_count > 0
    return t


RANGES = [(0, 23), (0, 5), (0, 0), (8, 8), (3, 9), (13, 10), (22, 1), (23, 0)]


def view_of(t, begin, count):
    """The view through the public methods: a head of a tail."""
    return t.tail(len(t) - begin).head(count)


@pytest.mark.parametrize("begin, count", RANGES)
def test_row_views_equal_arrow_slices(whole, begin, count):
    view = view_of(whole, begin, count)
    want = pa.table(whole).slice(begin, count)
    got = pa.table(view)
    got.validate(full=True)
    assert len(view) == count and got.equals(want)
    for name in whole.columns:
        assert view[name].to_list() == want.column(name).to_pylist()
        assert view[name].null_count == want.column(name).null_count
    for protocol in (2, 5):
        back = pickle.loads(pickle.dumps(view, protocol=protocol))
        assert pa.table(back).equals(want), protocol
    assert view.to_pandas().reset_index(drop=True).equals(want.to_pandas())
    pl = pytest.importorskip("polars")
    assert view.to_polars().equals(pl.from_arrow(want))


@pytest.mark.parametrize("begin, count", RANGES)
def test_row_views_give_numpy_their_rows(whole, begin, count):
    view = view_of(whole, begin, count)
    want = pa.table(whole).slice(begin, count)
    close = np.asarray(view["close"])
    assert close.tolist() == want.column("close").to_pylist()
    if count:
        assert np.shares_memory(close, np.asarray(whole["close"]))
    when = view.to_numpy()["datetime"]
    assert np.isnat(when).tolist() == want.column("datetime").is_null().to_pylist()
    bits = view["datetime"].validity
    if bits is not None:
        valid = np.unpackbits(np.frombuffer(bits, np.uint8), bitorder="little")[:count]
        assert valid.astype(bool).tolist() == want.column("datetime").is_valid().to_pylist()


def test_views_share_the_buffers_and_outlive_the_table(tmp_path):
    path = tmp_path / "sz000001.lc5"
    path.write_bytes(b"".join(minute(1 + i % 28, 570 + i, float(i)) for i in range(50_000)))
    t = read_bars([path])
    address = pa.table(t).column("close").chunk(0).buffers()[1].address
    tail = t.tail(10).select(["close", "code"])
    arrow = pa.table(tail)
    assert arrow.column("close").chunk(0).buffers()[1].address == address + 8 * 49_990
    assert arrow.column("code").chunk(0).buffers()[2].address == \
        pa.table(t).column("code").chunk(0).buffers()[2].address
    del t
    gc.collect()
    assert tail["close"].to_list() == [float(i) for i in range(49_990, 50_000)]
    assert tail["code"].to_list() == ["000001"] * 10


def test_select_keeps_the_order_asked_for(whole):
    view = whole.select(["close", "code", "datetime"])
    assert view.columns == ("close", "code", "datetime")
    assert pa.table(view).equals(pa.table(whole).select(["close", "code", "datetime"]))
    assert whole.select("open").columns == ("open",)
    assert len(whole.head(100)) == len(whole) and len(whole.head()) == 5
    assert whole.tail(3)["close"].to_list() == whole["close"].to_list()[-3:]


def test_a_select_of_no_columns_keeps_the_row_count(whole):
    none = whole.select([])
    assert len(none) == len(whole) and none.columns == ()
    assert pa.table(none).num_rows == len(whole)
    assert none.to_pandas().shape == (len(whole), 0)
    assert len(none.tail(4)) == 4 and pa.table(none.tail(4)).num_rows == 4
    assert pa.table(whole.select([]).head(0)).num_rows == 0


@pytest.mark.parametrize("call, error, message", [
    (lambda t: t.select(["close", "nope"]), ValueError, r"no column 'nope': the columns are .*code, datetime, open, high"),
    (lambda t: t.select(["close", "close"]), ValueError, "'close' is selected twice"),
    (lambda t: t.select([1]), TypeError, "a column name is a str, not int"),
    (lambda t: t.head(-1), ValueError, "n must be at least 0, not -1"),
    (lambda t: t.tail(2.0), TypeError, "n must be an int, not float"),
    (lambda t: t.head(True), TypeError, "n must be an int, not bool"),
])
def test_view_refusals(whole, call, error, message):
    with pytest.raises(error, match=message):
        call(whole)


def test_glance_shows_schema_count_and_both_ends(whole):
    text = repr(whole)
    lines = text.splitlines()
    width = len(whole.columns)
    assert lines[0] == f"pelqo.Table: 23 rows x {width} columns"
    assert lines[1].split() == list(whole.columns)
    assert lines[2].split() == [whole[name].type for name in whole.columns]
    first, last = whole["close"][0], whole["close"][22]
    assert repr(first) in lines[3] and repr(last) in lines[-1] and "..." in lines[6]
    html = whole._repr_html_()
    assert "<th>datetime<br><small>timestamp[s]</small></th>" in html
    assert html.count("<tr>") == 1 + 7 and f"23 rows &times; {width} columns" in html
    assert repr(first) in html and repr(last) in html
    assert f"3 rows x {width} columns" in repr(whole.tail(3))
