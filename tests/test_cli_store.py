"""`pelqo store` and `pelqo read` of a store (`pelqo sync` is in
test_store_sync.py, beside the sync it runs)."""

from __future__ import annotations

import pytest

pa = pytest.importorskip("pyarrow")

from pelqo.cli import main  # noqa: E402
from pelqo.store import Store  # noqa: E402
from test_store import days, expected, make_bars, rows_of  # noqa: E402


def run(capsys, *args):
    status = main(list(args))
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def stored(tmp_path):
    store = Store(tmp_path / "market", durable=False)
    bars = make_bars(["sh600000", "sz000001"], days("2023-12-28", 4), seed=3)
    store.write(bars)
    return store, bars


def test_info_check_compact_vacuum(capsys, stored):
    store, bars = stored
    store.write(make_bars(["sh600000"], days("2024-01-02", 1), value=5.0))
    status, out, _ = run(capsys, "store", store.path, "info")
    assert status == 0 and "generation 2" in out
    assert "1d: 8 bars of 2 symbols, 2023-12-28 to 2024-01-02, 3 files" in out
    assert run(capsys, "store", store.path, "compact")[1].startswith("1 files fewer")
    assert run(capsys, "store", store.path, "vacuum")[1] == "3 files removed\n"
    assert run(capsys, "store", store.path, "check") == (0, f"{store.path}: sound\n", "")


def test_check_lists_problems_and_fails(capsys, stored):
    store, _ = stored
    listed = store.dataset().files[0]
    with open(listed, "r+b") as f:
        f.truncate(100)
    status, out, err = run(capsys, "store", store.path, "check")
    assert status == 1 and "bytes, the manifest lists" in out
    assert err == f"pelqo store: 1 problems in {store.path}\n"


def test_read_a_store_to_parquet(capsys, stored, tmp_path):
    store, bars = stored
    out = tmp_path / "x.parquet"
    status, _, err = run(capsys, "read", store.path, "--symbols", "000001.SZ", "--start",
                         "2023-12-29", "-o", str(out))
    assert (status, err) == (0, "")
    import pyarrow.parquet as pq

    assert rows_of(pq.read_table(out)) == [r for r in expected(bars) if r[0] == "sz000001"
                                           and str(r[3]) >= "2023-12-29"]
    status, out, _ = run(capsys, "read", store.path, "--columns", "date,close", "--end",
                         "2023-12-28", "--format", "csv")
    assert (status, out.splitlines()[0]) == (0, "date,close")
    assert len(out.splitlines()) == 3


def test_a_folder_that_is_no_store_is_one_line(capsys, tmp_path):
    assert run(capsys, "store", str(tmp_path / "none"), "info") == \
        (1, "", f"pelqo store: no store at {tmp_path / 'none'}\n")
