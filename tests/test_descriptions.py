"""The key lists of the stubs and of the tests against the record
descriptions the dict builder walks (read from the C++ sources)."""

import pytest
from test_stubs import stub_records

import record_descriptions as rd

# The finance answer puts the request's market and code before the body's fields.
STUB_OF = {
    "SecurityBar": ["bar_record"],
    "SecurityQuote": ["quote_record"],
    "Transaction": ["transaction_record"],
    "CompanyInfoEntry": ["company_category_entry"],
    "DailyBar": ["day_bar"],
    "MinuteBar": ["minute_bar"],
}


def test_every_record_has_a_description():
    assert set(rd.DESCRIPTIONS) == {"bar_record", "quote_record", "transaction_record",
                                    "xdxr_record", "finance_record", "company_category_entry",
                                    "day_bar", "minute_bar"}
    for name, d in rd.DESCRIPTIONS.items():
        assert d["keys"] and len(d["keys"]) == len(d["kinds"]), name


@pytest.mark.parametrize("stub, record", [(s, r[0]) for s, r in STUB_OF.items()])
def test_stub_records_follow_the_descriptions(stub, record):
    assert stub_records()[stub] == rd.keys(record)


def test_finance_stub_is_market_code_and_the_body_fields():
    assert stub_records()["FinanceInfo"] == ["market", "code"] + rd.keys("finance_record")


def test_event_stubs_are_the_event_variants():
    # Variants in group order: dividend, consolidation, warrant, share change.
    stubs = [stub_records()[n] for n in ("XdxrDividend", "XdxrConsolidation", "XdxrWarrant",
                                         "XdxrShareChange")]
    assert stubs == rd.variants("xdxr_record")
    # The fields list every key once, in the order the variants use them.
    seen = []
    for v in rd.variants("xdxr_record"):
        seen += [k for k in v if k not in seen]
    assert seen == rd.keys("xdxr_record")


@pytest.mark.parametrize("module, name, record", [
    ("test_bars", "KEYS", "bar_record"),
    ("test_quotes", "KEYS", "quote_record"),
    ("test_transactions", "KEYS", "transaction_record"),
    ("test_files", "DAILY_KEYS", "day_bar"),
    ("test_files", "MINUTE_KEYS", "minute_bar"),
])
def test_test_key_lists_follow_the_descriptions(module, name, record):
    assert list(getattr(__import__(module), name)) == rd.keys(record)


def test_finance_test_keys_follow_the_description():
    import test_finance
    assert test_finance.KEYS == ["market", "code"] + rd.keys("finance_record")
