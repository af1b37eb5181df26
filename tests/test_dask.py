"""pelqo.dask: bar folders and downloads as Dask DataFrames, checked against
pelqo.read_bars and pelqo.Pool on the same data, on the threaded scheduler
and on a LocalCluster of worker processes (marked `cluster`)."""

from __future__ import annotations

import logging
import os
import struct

import pytest

dask = pytest.importorskip("dask")
pd = pytest.importorskip("pandas")
pytest.importorskip("distributed")

import pelqo  # noqa: E402
import pelqo.dask  # noqa: E402

DAY = struct.Struct("<5IfI4x")
MINUTE = struct.Struct("<HH5fI4x")

# (market folder, file name, records); the codes rise within each market, and
# both markets hold a "000001" (an index on the Shanghai side).
DAY_FILES = [
    ("sh", "sh000001.day", 3), ("sh", "sh600000.day", 5), ("sh", "sh600004.day", 0),
    ("sh", "sh600036.day", 4), ("sh", "sh688001.day", 1),
    ("sz", "sz000001.day", 6), ("sz", "sz000002.day", 2), ("sz", "sz000004.day", 3),
    ("sz", "sz002594.day", 4), ("sz", "sz300750.day", 5),
]
MINUTE_FILES = [("sh", "sh600000.lc1", 4), ("sz", "sz000001.lc1", 3), ("sz", "sz000002.lc5", 2)]


def day_records(seed: int, n: int) -> bytes:
    # A date of 0 in the middle is not a calendar day: a null in the table.
    return b"".join(
        DAY.pack(0 if i == 1 else 20240101 + i, 1000 + 7 * seed + i, 1100 + i, 900 + i,
                 1045 + i, 1e6 * (i + 1), 12300 * (seed + i)) for i in range(n)
    ) + b"\x01" * (seed % 3)  # a truncated tail, ignored


def minute_records(seed: int, n: int) -> bytes:
    return b"".join(
        MINUTE.pack(0xA13B, 571 + i, 10.25 + seed, 10.5, 9.75, 10.0 + i, 1e5, 300 + i)
        for i in range(n)
    )


def write_vipdoc(root) -> str:
    for seed, (market, name, n) in enumerate(DAY_FILES):
        folder = root / market / "lday"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(day_records(seed, n))
    for seed, (market, name, n) in enumerate(MINUTE_FILES):
        folder = root / market / "minline"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(minute_records(seed, n))
    return str(root)


@pytest.fixture(scope="module")
def vipdoc(tmp_path_factory) -> str:
    return write_vipdoc(tmp_path_factory.mktemp("vipdoc"))


def as_pandas(table) -> pd.DataFrame:
    """A table's pandas frame, indexed by symbol where it has one."""
    df = table.to_pandas()
    return df.set_index("symbol") if "symbol" in df.columns else df


def assert_same(got: pd.DataFrame, want) -> None:
    """`got` (computed by Dask) holds the values of `want` (a pelqo.Table or
    the frame made of one)."""
    if not isinstance(want, pd.DataFrame):
        want = as_pandas(want)
    # Dask keeps text as string[pyarrow] where pandas has its own str type;
    # every other type must be the same.
    text = {name: got[name].dtype for name in want.columns if want[name].dtype == "str"}
    want = want.astype(text)
    if want.index.dtype == "str":
        want.index = want.index.astype(got.index.dtype)
    pd.testing.assert_frame_equal(got, want)


# --- files, threaded scheduler ---------------------------------------------------


@pytest.mark.parametrize("kind", ["day", "minute"])
@pytest.mark.parametrize("per", [1, 3, 64])
def test_folder_equals_read_bars(vipdoc, kind, per):
    frame = pelqo.dask.read_bars(vipdoc, kind=kind, files_per_partition=per)
    files = DAY_FILES if kind == "day" else MINUTE_FILES
    assert frame.npartitions == -(-len(files) // per)
    got = frame.compute(scheduler="threads")
    assert_same(got, pelqo.read_bars(vipdoc, kind=kind))
    # The frame's meta, made without reading a file, is what the partitions hold.
    pd.testing.assert_series_equal(frame.dtypes, got.dtypes)
    assert frame.index.name == got.index.name == "symbol"


def test_one_file_and_empty_sources(vipdoc):
    path = os.path.join(vipdoc, "sz", "lday", "sz000001.day")
    frame = pelqo.dask.read_bars(path)
    assert frame.npartitions == 1
    got = frame.compute(scheduler="threads")
    assert_same(got, pelqo.read_bars(path))
    # A one-file frame keeps its row numbers: no symbol divisions to prune by.
    assert not frame.known_divisions
    assert len(frame.loc[1:2].compute(scheduler="threads")) == 2

    empty = pelqo.dask.read_bars([], kind="minute").compute(scheduler="threads")
    assert len(empty) == 0
    assert list(empty.columns) == list(as_pandas(pelqo.read_bars([], kind="minute")).columns)


SELECTIONS = [
    {"symbols": ["sz000002", "600000.SH", (0, "300750")]},
    {"columns": ["date", "close"]},
    {"columns": ["close", "symbol", "code"], "symbols": "sz000001"},
    {"start": "2024-01-03", "end": "2024-01-04", "columns": ["volume"]},
]


@pytest.mark.parametrize("options", SELECTIONS)
def test_a_selection_equals_read_bars(vipdoc, options):
    frame = pelqo.dask.read_bars(vipdoc, kind="day", files_per_partition=1, **options)
    want = as_pandas(pelqo.read_bars(vipdoc, kind="day", **options))
    if "columns" in options:  # symbol is the frame's index, asked for or not
        want = as_pandas(pelqo.read_bars(vipdoc, kind="day", **dict(
            options, columns=["symbol"] + [c for c in options["columns"] if c != "symbol"])))
    got = frame.compute(scheduler="threads")
    assert_same(got, want)
    pd.testing.assert_series_equal(frame.dtypes, got.dtypes)
    if "symbols" in options:  # one partition per file picked, none for the others
        assert frame.npartitions == len(set(want.index))


def test_a_selection_of_one_file(vipdoc):
    path = os.path.join(vipdoc, "sz", "lday", "sz000001.day")
    options = {"start": "2024-01-03", "columns": ["close", "date"]}
    got = pelqo.dask.read_bars(path, **options).compute(scheduler="threads")
    assert_same(got, pelqo.read_bars(path, **options))
    assert len(pelqo.dask.read_bars(path, symbols="sz000002").compute(scheduler="threads")) == 0
    with pytest.raises(ValueError, match="no column 'symbol'"):
        pelqo.dask.read_bars(path, columns=["symbol"])


def test_files_of_other_symbols_are_never_read(tmp_path):
    root = write_vipdoc(tmp_path)
    frame = pelqo.dask.read_bars(root, kind="day", symbols=["sz000004"])
    os.remove(os.path.join(root, "sz", "lday", "sz000002.day"))
    want = as_pandas(pelqo.read_bars(root, kind="day", symbols=["sz000004"]))
    assert_same(frame.compute(scheduler="threads"), want)


@pytest.mark.parametrize("source, per, divisions", [
    # one market: the symbols rise with the paths
    ("sz", 2, ("sz000001", "sz000004", "sz300750", "sz300750")),
    # a terminal's folder: both markets' symbols rise with the paths too
    ("both", 2, ("sh000001", "sh600004", "sh688001", "sz000002", "sz002594", "sz300750")),
    # a file given twice shares a partition with itself, since a symbol may
    # not straddle a boundary
    ("sz000001 twice", 1, ("sz000001", "sz000002", "sz000004", "sz000004")),
    # symbols that do not rise along the paths: no divisions
    ("other prefixes", 2, (None,) * 6),
])
def test_divisions_follow_the_file_order(vipdoc, source, per, divisions):
    sz = os.path.join(vipdoc, "sz", "lday")
    twice = [os.path.join(sz, name) for name in
             ("sz000004.day", "sz000001.day", "sz000002.day", "sz000001.day")]
    sources = {"sz": sz, "both": vipdoc, "sz000001 twice": twice, "other prefixes": vipdoc}
    markets = {"sh": 0, "sz": 1} if source == "other prefixes" else None
    frame = pelqo.dask.read_bars(sources[source], kind="day", files_per_partition=per,
                                 markets=markets)
    assert frame.divisions == divisions
    parts = [part.compute(scheduler="sync") for part in frame.partitions]
    rows = {name: n for _, name, n in DAY_FILES}
    if source == "sz000001 twice":
        read = [rows[os.path.basename(p)] for p in twice]
    else:
        read = [n for m, name, n in DAY_FILES if source != "sz" or m == "sz"]
    assert sum(len(p) for p in parts) == sum(read)
    if divisions[0] is not None:
        # Partition i holds the symbols in [d[i], d[i + 1]), the last one closed.
        for i, part in enumerate(parts):
            low, high = divisions[i], divisions[i + 1]
            last = i == len(parts) - 1
            assert all(low <= code and (code <= high if last else code < high)
                       for code in part.index)
            assert part.index.is_monotonic_increasing


def test_loc_reads_only_the_partitions_of_the_range(tmp_path):
    root = write_vipdoc(tmp_path)
    lday = os.path.join(root, "sz", "lday")
    frame = pelqo.dask.read_bars(lday, files_per_partition=1)
    whole = pelqo.read_bars(lday)
    # A file outside the range vanishes after planning: only a read of its
    # partition can fail.
    gone = os.path.join(lday, "sz300750.day")
    os.remove(gone)
    part = frame.loc["sz000002":"sz002594"]
    assert part.npartitions == 3
    got = part.compute(scheduler="threads")
    assert_same(got, as_pandas(whole).loc["sz000002":"sz002594"])
    with pytest.raises(FileNotFoundError, match=gone):
        frame.compute(scheduler="threads")


@pytest.mark.parametrize("make, message", [
    (lambda root: (root / "sz" / "lday" / "600000.day").write_bytes(b""), "600000.day"),
    (lambda root: (root / "sz" / "lday" / "xx000001.day").write_bytes(b""), "xx000001.day"),
])
def test_bad_names_raise_before_any_task(tmp_path, make, message):
    root = tmp_path / "vipdoc"
    write_vipdoc(root)
    make(root)
    with pytest.raises(ValueError, match=message):
        pelqo.dask.read_bars(str(root), kind="day")


def test_a_collecting_read_is_refused_rather_than_losing_files(vipdoc):
    with pytest.raises(ValueError, match="cannot collect failures"):
        pelqo.dask.read_bars(vipdoc, kind="day", errors="collect")


def test_both_kinds_need_a_kind(vipdoc):
    with pytest.raises(ValueError, match="kind"):
        pelqo.dask.read_bars(vipdoc)


# --- downloads, threaded scheduler ----------------------------------------------

UNIVERSE = 24


@pytest.fixture(scope="module")
def market():
    """A simulator serving a synthetic market; `fail` resets after each use."""
    from pelqo.testing import QuoteSimulator

    with QuoteSimulator(universe=UNIVERSE) as sim:
        yield sim


@pytest.fixture
def failing(market):
    """The security whose every request the server breaks off: sz000004,
    16th by symbol, where the quote batches of a partition of 5 and of the
    whole list (3 each) fail the same neighbours."""
    security = market.securities[6]
    market.fail([security])
    yield security
    market.fail([])


def by_symbol(market):
    return sorted(market.securities, key=lambda s: pelqo.symbol_of(*s))


def servers(market):
    return [(market.address, market.port)]


def expected(market, request, securities, **options):
    with pelqo.Pool(servers(market), connections=2, retries=0) as pool:
        if request == "bars":
            return pool.bars(securities, "1d", errors="collect", **options)
        return pool.quotes(securities, errors="collect", **options)


def download(market, request, securities, **options):
    if request == "bars":
        return pelqo.dask.download_bars(servers(market), securities, "1d", **options)
    return pelqo.dask.download_quotes(servers(market), securities, **options)


REQUESTS = [("bars", {"count": 30, "page": 20}), ("quotes", {"batch": 3})]


@pytest.mark.parametrize("request_, options", REQUESTS)
def test_download_equals_pool(market, request_, options):
    securities = by_symbol(market)
    frame = download(market, request_, securities, securities_per_partition=5, connections=2,
                     **options)
    assert frame.npartitions == 5
    # The symbols given rise, so the divisions are known.
    assert frame.divisions[0] == "sh600000"
    assert frame.divisions[-1] == pelqo.symbol_of(*securities[-1])
    got = frame.compute(scheduler="threads")
    want = expected(market, request_, securities, **options)
    assert len(want) > 0 and want.failures == []
    assert_same(got, want)
    pd.testing.assert_series_equal(frame.dtypes, got.dtypes)
    # The given order, whose symbols fall between markets, has no divisions.
    assert download(market, request_, market.securities).divisions == (None, None)


@pytest.mark.parametrize("request_, options", REQUESTS)
def test_failing_security_is_named(market, failing, request_, options):
    securities = by_symbol(market)
    frame = download(market, request_, securities, securities_per_partition=5, retries=0,
                     **options)
    with pytest.raises(pelqo.DownloadError, match=pelqo.symbol_of(*failing)) as raised:
        frame.compute(scheduler="threads")
    missing = {(f.market, f.code) for f in raised.value.failures}
    assert failing in missing
    for market_, code in missing:
        assert pelqo.symbol_of(market_, code) in str(raised.value)

    data, failures = download(market, request_, securities, securities_per_partition=5,
                              retries=0, errors="collect", **options)
    got, lost = dask.compute(data, failures, scheduler="threads")
    want = expected(market, request_, securities, **options)
    assert set(zip(lost.market, lost.code)) == {(f.market, f.code) for f in want.failures}
    assert missing <= set(zip(lost.market, lost.code))
    assert all(lost.error.str.len() > 0)
    assert_same(got, want)


NOWHERE = [("127.0.0.1", 9)]  # nothing listens: a call that connected would fail


@pytest.mark.parametrize("call, error, message", [
    (lambda: pelqo.dask.read_bars([], kind="day", files_per_partition=0), ValueError,
     "files_per_partition must be at least 1"),
    (lambda: pelqo.dask.download_bars(NOWHERE, [(0, "0000001")], 9), ValueError,
     "code is six"),
    (lambda: pelqo.dask.download_bars(NOWHERE, ["600036"], 9), ValueError, "no market prefix"),
    (lambda: pelqo.dask.download_bars(NOWHERE, ["sh600036"], "2d"), ValueError,
     "unknown interval"),
    (lambda: pelqo.dask.download_bars(NOWHERE, [(0, "000001")], 9, count=-1), ValueError,
     "count"),
    (lambda: pelqo.dask.download_quotes(NOWHERE, [(0, "000001")], errors="skip"), ValueError,
     "errors"),
    (lambda: pelqo.dask.download_quotes(NOWHERE, [(0, "000001")], securities_per_partition=1.5),
     TypeError, "securities_per_partition must be an int"),
])
def test_arguments_are_checked_before_any_task(call, error, message):
    with pytest.raises(error, match=message):
        call()


# --- a LocalCluster of worker processes --------------------------------------------


@pytest.fixture(scope="module")
def cluster():
    """A Client of a LocalCluster with 2 worker processes; afterwards, no
    worker process is left running."""
    from distributed import Client, LocalCluster

    logging.getLogger("distributed").setLevel(logging.ERROR)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0", silence_logs=logging.ERROR) as local, \
            Client(local, set_as_default=False) as client:
        workers = client.run(os.getpid)
        assert len(set(workers.values()) | {os.getpid()}) == 3
        assert all(os.path.exists(f"/proc/{pid}") for pid in workers.values())
        yield client
    left = [pid for pid in workers.values() if os.path.exists(f"/proc/{pid}")]
    assert not left, f"worker processes still running: {left}"


@pytest.mark.cluster
def test_files_on_a_cluster(cluster, tmp_path):
    root = write_vipdoc(tmp_path)
    frame = pelqo.dask.read_bars(root, kind="day", files_per_partition=3)
    assert_same(frame.compute(scheduler=cluster), pelqo.read_bars(root, kind="day"))

    lday = os.path.join(root, "sz", "lday")
    frame = pelqo.dask.read_bars(lday, files_per_partition=1)
    whole = as_pandas(pelqo.read_bars(lday))
    gone = os.path.join(lday, "sz000001.day")
    os.remove(gone)
    assert_same(frame.loc["sz000002":].compute(scheduler=cluster), whole.loc["sz000002":])
    # The worker's exception reaches the client with its class and the file's name.
    with pytest.raises(FileNotFoundError, match=gone):
        frame.compute(scheduler=cluster)


@pytest.mark.cluster
def test_downloads_on_a_cluster(cluster, market):
    securities = by_symbol(market)
    frame = pelqo.dask.download_bars(servers(market), securities, 9, securities_per_partition=6,
                                     connections=2, count=30)
    assert_same(frame.compute(scheduler=cluster), expected(market, "bars", securities, count=30))

    failing = securities[13]
    market.fail([failing])
    try:
        # The worker's DownloadError reaches the client with its class, its
        # text and its failures.
        with pytest.raises(pelqo.DownloadError, match=pelqo.symbol_of(*failing)) as raised:
            pelqo.dask.download_bars(servers(market), securities, 9, securities_per_partition=6,
                                     retries=0, count=30).compute(scheduler=cluster)
        assert failing in {(f.market, f.code) for f in raised.value.failures}
        data, failures = pelqo.dask.download_bars(
            servers(market), securities, 9, securities_per_partition=6, retries=0, count=30,
            errors="collect")
        got, lost = dask.compute(data, failures, scheduler=cluster)
        want = expected(market, "bars", securities, count=30)
    finally:
        market.fail([])
    assert set(zip(lost.market, lost.code)) == {(f.market, f.code) for f in want.failures}
    assert_same(got, want)
