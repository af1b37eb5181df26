"""The key lists of the stubs and of the tests against the record
descriptions the dict builder walks, as compiled (tests/helpers/descriptions.cpp
hands them over per request row and bar file)."""

import pytest
from test_stubs import stub_records

# The finance answer puts the request's market and code before the body's fields.
STUB_OF = {
    "SecurityBar": "get_security_bars",
    "SecurityQuote": "get_security_quotes",
    "Transaction": "get_transaction_data",
    "CompanyInfoEntry": "get_company_info_category",
    "DailyBar": "read_daily_bars",
    "MinuteBar": "read_minute_bars",
}


@pytest.fixture(scope="module")
def described(load_helper):
    return load_helper("descriptions").records()


def keys(described, call):
    return described[call]["keys"]


def test_every_record_has_a_description(described):
    # The rows without records answer a str or bytes.
    assert set(described) == {"get_security_bars", "get_security_quotes", "get_transaction_data",
                              "get_xdxr_info", "get_finance_info", "get_company_info_category",
                              "read_daily_bars", "read_minute_bars"}
    assert all(d["keys"] for d in described.values())


@pytest.mark.parametrize("stub, call", STUB_OF.items())
def test_stub_records_follow_the_descriptions(described, stub, call):
    assert stub_records()[stub] == keys(described, call)


def test_finance_stub_is_market_code_and_the_body_fields(described):
    assert stub_records()["FinanceInfo"] == ["market", "code"] + keys(described, "get_finance_info")


def test_event_stubs_are_the_event_variants(described):
    # Variants in group order: dividend, consolidation, warrant, share change.
    stubs = [stub_records()[n] for n in ("XdxrDividend", "XdxrConsolidation", "XdxrWarrant",
                                         "XdxrShareChange")]
    variants = described["get_xdxr_info"]["variants"]
    assert stubs == variants
    # The fields list every key once, in the order the variants use them.
    seen = []
    for v in variants:
        seen += [k for k in v if k not in seen]
    assert seen == keys(described, "get_xdxr_info")


@pytest.mark.parametrize("module, name, call", [
    ("test_bars", "KEYS", "get_security_bars"),
    ("test_quotes", "KEYS", "get_security_quotes"),
    ("test_transactions", "KEYS", "get_transaction_data"),
    ("test_files", "DAILY_KEYS", "read_daily_bars"),
    ("test_files", "MINUTE_KEYS", "read_minute_bars"),
])
def test_test_key_lists_follow_the_descriptions(described, module, name, call):
    assert list(getattr(__import__(module), name)) == keys(described, call)


def test_finance_test_keys_follow_the_description(described):
    import test_finance
    assert test_finance.KEYS == ["market", "code"] + keys(described, "get_finance_info")
