"""The simulator's built-in data set, read back through the client."""

import datetime
import importlib.util

import pytest

from pelqo import ZelClient
from pelqo.testing import QuoteSimulator, dataset


@pytest.fixture(scope="module")
def market():
    """A client connected to a simulator that answers from the data set."""
    with QuoteSimulator(dataset=True) as server:
        zel = ZelClient()
        zel.connect(server.address, server.port)
        yield zel
        zel.disconnect()


def needs(module):
    return pytest.mark.skipif(importlib.util.find_spec(f"pelqo.testing.{module}") is None,
                              reason=f"pelqo.testing.{module} is not there yet")


SEC = dataset.SECURITIES[(1, "600036")]


class TestDispatch:
    @pytest.mark.parametrize("packet", [b"", bytes(11), bytes.fromhex("0C 01 08 64 01 01 02 00 02 00 34 12")])
    def test_unknown_or_short_packet(self, packet):
        assert dataset.answer(packet) is None

    def test_bodies_fit_a_frame(self):
        for sec in dataset.SECURITIES.values():
            _, data, _ = dataset.company_file(sec)
            assert len(data) <= dataset.MAX_CONTENT
        assert all(len(f) > dataset.REPORT_CHUNK and len(f) % dataset.REPORT_CHUNK
                   for f in dataset.report_files().values())


class TestFinance:
    def test_known_security(self, market):
        info = market.get_finance_info(1, "600036")
        wire = dataset.finance_values(SEC)
        assert info["code"] == "600036" and info["ipo_date"] == wire["ipo_date"]
        assert info["zongguben"] == pytest.approx(wire["zongguben"] * 10000, rel=1e-6)
        assert info["meigujingzichan"] == pytest.approx(wire["meigujingzichan"], rel=1e-6)
        assert len(info) == 36

    def test_unknown_security(self, market):
        assert market.get_finance_info(1, "999999") == {}


class TestCompany:
    def test_table_of_contents(self, market):
        entries = market.get_company_info_category(1, "600036")
        assert [e["name"] for e in entries] == [n for n, _ in dataset.company_sections(SEC)]
        assert {e["filename"] for e in entries} == {"600036.txt"}
        # the slices tile the file
        assert [e["start"] for e in entries[1:]] == [e["start"] + e["length"] for e in entries[:-1]]

    def test_every_section_by_its_entry(self, market):
        entries = market.get_company_info_category(0, "000001")
        texts = [market.get_company_info_content(0, "000001", **{k: e[k] for k in ("filename", "start", "length")})
                 for e in entries]
        assert texts == [t for _, t in dataset.company_sections(dataset.SECURITIES[(0, "000001")])]

    @pytest.mark.parametrize("args", [(1, "999999", "600036.txt", 0, 100), (1, "600036", "other.txt", 0, 100),
                                      (1, "600036", "600036.txt", 10**6, 100)])
    def test_nothing_to_serve(self, market, args):
        assert market.get_company_info_content(*args) == ""
        if args[1] == "999999":
            assert market.get_company_info_category(*args[:2]) == []


class TestReport:
    @pytest.mark.parametrize("name", ["block_index.cfg", "finance_pack.zip"])
    def test_file_by_chunks(self, market, name):
        parts = []
        offset = 0
        while True:
            leading, data = market.get_report_file(name, offset)
            assert leading == len(data) <= dataset.REPORT_CHUNK
            if not data:
                break
            parts.append(data)
            offset += len(data)
        assert b"".join(parts) == dataset.report_files()[name]
        assert len(parts[-1]) < dataset.REPORT_CHUNK

    def test_unknown_file(self, market):
        assert market.get_report_file("missing.txt", 0) == (0, b"")


@needs("encode_bars")
class TestBars:
    @pytest.mark.parametrize("category, per_day", [(9, None), (4, None), (0, 48), (3, 4), (7, 240)])
    def test_series(self, market, category, per_day):
        got = market.get_security_bars(category, 1, "600036", 0, 100)
        assert len(got) == (100 if per_day is None else min(100, per_day * dataset.MINUTE_DAYS))
        stamps = [b["datetime"] for b in got]
        assert stamps == sorted(stamps) and len(set(stamps)) == len(stamps)
        assert all(b["low"] <= min(b["open"], b["close"]) <= max(b["open"], b["close"]) <= b["high"]
                   for b in got)
        assert got[-1]["close"] == SEC.price / 1000
        if per_day is None:
            assert got[-1]["datetime"] == f"{dataset.LAST_DAY:%Y-%m-%d} 15:00"
        else:
            assert got[-1]["datetime"].endswith("15:00") and got[0]["datetime"] >= "2024-03-"

    def test_window_from_the_latest(self, market):
        whole = market.get_security_bars(9, 0, "000001", 0, 30)
        assert market.get_security_bars(9, 0, "000001", 10, 20) == whole[:20]

    def test_weeks_are_mondays_to_fridays(self, market):
        for bar in market.get_security_bars(5, 0, "000001", 0, 20):
            day = datetime.date.fromisoformat(bar["datetime"][:10])
            assert day.weekday() < 5


@needs("encode_quotes")
class TestQuotes:
    def test_known_entries_in_order(self, market):
        got = market.get_security_quotes([(1, "600036"), (1, "999999"), (0, "000001")])
        assert [(q["market"], q["code"]) for q in got] == [(1, "600036"), (0, "000001")]
        for q in got:
            bids = [q[f"bid{i}"] for i in range(1, 6)]
            asks = [q[f"ask{i}"] for i in range(1, 6)]
            assert bids == sorted(bids, reverse=True) and asks == sorted(asks)
            assert bids[0] < asks[0] and q["low"] <= q["price"] <= q["high"]
            assert q["vol"] > 0 and q["amount"] > 1e6


@needs("encode_transactions")
class TestTransactions:
    def test_last_ticks(self, market):
        got = market.get_transaction_data(1, "600036", 0, 50)
        assert len(got) == 50
        assert [t["time"] for t in got] == sorted(t["time"] for t in got)
        assert got[-1]["time"] == "15:00"
        assert all(t["vol"] > 0 and t["buyorsell"] in (0, 1, 2) for t in got)

    def test_start_beyond_the_day(self, market):
        assert market.get_transaction_data(1, "600036", 60000, 10) == []


@needs("encode_xdxr")
class TestEvents:
    def test_categories(self, market):
        got = market.get_xdxr_info(1, "600036")
        assert [e["category"] for e in got] == [e["category"] for e in dataset.events(SEC)]
        dividend = got[0]
        assert (dividend["year"], dividend["month"], dividend["day"]) == (2019, 7, 12)
        assert dividend["fenhong"] == 1.5 and dividend["songzhuangu"] == 3.0
        change = next(e for e in got if e["category"] == 5)
        assert change["panqianliutong"] == 0.0 and change["panhouliutong"] == 2.4e9
        assert next(e for e in got if e["category"] == 11)["suogu"] == 0.5

