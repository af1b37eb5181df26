"""The bulk layer's argument rules through the public surface: one message
per rule wherever a number goes in, integer-likes (numpy's among them)
taken where an int is, bool refused, and nothing sent before every
argument is checked."""

from __future__ import annotations

import inspect
import struct

import numpy as np
import pytest

import pelqo
from pelqo import Pool, read_bars
from pelqo.testing.universe import Universe

SIZE = 12  # securities of the module's market (conftest)
SECURITIES = Universe(SIZE).securities()
ONE = SECURITIES[:1]


class Index:
    """An integer-like that is no int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.fixture
def sim(market):
    market.clear()
    yield market
    market.clear()


@pytest.fixture
def pool(sim):
    with Pool([(sim.address, sim.port)], connections=2) as p:
        yield p


@pytest.fixture(scope="module")
def empty_table():
    return read_bars([], kind="day")


def servers(sim):
    return [(sim.address, sim.port)]


# (name, call(sim, pool, table, value), low, high: None for no upper end)
NUMBERS = [
    ("connections", lambda s, p, t, v: Pool(servers(s), connections=v), 1, 1024),
    ("retries", lambda s, p, t, v: Pool(servers(s), retries=v), 0, 100),
    ("port", lambda s, p, t, v: Pool([("127.0.0.1", v)]), 0, 65535),
    ("offset", lambda s, p, t, v: p.bars(ONE, "1d", offset=v), 0, 65535),
    ("count", lambda s, p, t, v: p.bars(ONE, "1d", count=v), 0, 65536),
    ("count", lambda s, p, t, v: p.bars(ONE, "1d", offset=65000, count=v), 0, 536),
    ("page", lambda s, p, t, v: p.bars(ONE, "1d", page=v), 1, 65535),
    ("start", lambda s, p, t, v: p.transactions(ONE, start=v), 0, 65535),
    ("count", lambda s, p, t, v: p.transactions(ONE, start=1000, count=v), 0, 64536),
    ("page", lambda s, p, t, v: p.transactions(ONE, page=v), 1, 65535),
    # (65535 - 12) // 7: what a request's 16-bit length leaves room for
    ("batch", lambda s, p, t, v: p.quotes(ONE, batch=v), 1, 9360),
    ("threads", lambda s, p, t, v: read_bars([], kind="day", threads=v), 1, None),
    ("n", lambda s, p, t, v: t.head(v), 0, None),
    ("n", lambda s, p, t, v: t.tail(v), 0, None),
    ("count", lambda s, p, t, v: pelqo.watch(p, ONE, count=v), 0, None),
]


def refusals(name, low, high):
    """(value, exception class, exact message) for one number's rule."""
    span = f"in {low}..{high}" if high is not None else f"at least {low}"
    cases = [(low - 1, ValueError, f"{name} must be {span}, not {low - 1}"),
             (True, TypeError, f"{name} must be an int, not bool"),
             (1.0, TypeError, f"{name} must be an int, not float"),
             ("1", TypeError, f"{name} must be an int, not str"),
             (np.float64(1), TypeError, f"{name} must be an int, not float64")]
    if high is not None:
        cases += [(high + 1, ValueError, f"{name} must be {span}, not {high + 1}"),
                  (np.int64(high + 1), ValueError, f"{name} must be {span}, not {high + 1}"),
                  (2**70, ValueError, f"{name} must be {span}, not {2**70}")]
    return cases


@pytest.mark.parametrize("name, call, low, high", NUMBERS)
def test_every_number_has_one_rule(sim, pool, empty_table, name, call, low, high):
    for value, error, message in refusals(name, low, high):
        with pytest.raises(error) as raised:
            call(sim, pool, empty_table, value)
        assert type(raised.value) is error and str(raised.value) == message, value
    assert sim.request_packets() == [] and pool.open_connections == 0


@pytest.mark.parametrize("call, error, message", [
    (lambda p, t: p.bars([(256, "000001")], "1d"), ValueError,
     "(256, '000001') is not a security: market must be in 0..255, not 256"),
    (lambda p, t: p.quotes([(-1, "000001")]), ValueError,
     "(-1, '000001') is not a security: market must be in 0..255, not -1"),
    (lambda p, t: p.xdxr([(True, "000001")]), TypeError,
     "(True, '000001') is not a security: market must be an int, not bool"),
    (lambda p, t: p.finance(["256:000001"]), ValueError,
     "'256:000001' is not a security: market must be in 0..255, not 256"),
    (lambda p, t: read_bars([], markets={"sz": 256}), ValueError,
     "markets: 'sz': market must be in 0..255, not 256"),
    (lambda p, t: read_bars([], markets={"sz": 1.0}), TypeError,
     "markets: 'sz': market must be an int, not float"),
    (lambda p, t: read_bars([], kind="day", price_coeff="0.01"), TypeError,
     "price_coeff must be a real number, not str"),
    (lambda p, t: read_bars([], kind="day", vol_coeff=None), TypeError,
     "vol_coeff must be a real number, not NoneType"),
    (lambda p, t: pelqo.adjust(t, t, method="split"), ValueError,
     "method must be 'ratio' or 'price', not 'split'"),
    (lambda p, t: pelqo.adjust(t, t, kind="forward"), ValueError,
     "kind must be 'qfq' or 'hfq', not 'forward'"),
    (lambda p, t: read_bars([], kind="week"), ValueError,
     "kind must be 'day' or 'minute', not 'week'"),
    (lambda p, t: read_bars([], kind="day", errors="ignore"), ValueError,
     "errors must be 'raise' or 'collect', not 'ignore'"),
    (lambda p, t: p.quotes(ONE, errors=None), ValueError,
     "errors must be 'raise' or 'collect', not None"),
    # The bar arguments are refused before the events of an adjusted
    # download are asked for.
    (lambda p, t: p.bars(ONE, "1d", page=0, adjust="qfq"), ValueError,
     "page must be in 1..65535, not 0"),
])
def test_other_rules(sim, pool, empty_table, call, error, message):
    with pytest.raises(error) as raised:
        call(pool, empty_table)
    assert type(raised.value) is error and str(raised.value) == message
    assert sim.request_packets() == [] and pool.open_connections == 0


@pytest.mark.parametrize("like", [np.int64, np.uint16, Index])
def test_integer_likes_are_taken_as_ints(sim, pool, like):
    expected = pool.bars(ONE, "1d", count=3, offset=1, page=2).to_pandas()
    got = pool.bars([(like(ONE[0][0]), ONE[0][1])], "1d", count=like(3), offset=like(1),
                    page=like(2)).to_pandas()
    assert got.equals(expected)
    ticks = pool.transactions(ONE, start=like(0), count=like(5), page=like(2))
    assert len(ticks) == 5
    assert len(pool.quotes(SECURITIES[:3], batch=like(1))) == 3
    with Pool(servers(sim), connections=like(1), retries=like(0)) as other:
        assert (other.connections, other.retries) == (1, 0)
        assert type(other.connections) is int
    with Pool([(sim.address, like(sim.port))]) as other:
        assert other.servers == servers(sim)
        assert len(other.quotes(ONE)) == 1
    with pelqo.watch(pool, ONE, every=0.01, count=like(1)) as feed:
        assert len(list(feed)) == 1


@pytest.mark.parametrize("like", [np.int64, Index])
def test_integer_likes_in_reads(tmp_path, like):
    # A daily record: 2024-03-15, prices in cents, amount, volume.
    record = struct.pack("<IIIIIfII", 20240315, 1045, 1300, 1200, 1250, 0.5, 1234, 0)
    (tmp_path / "xx000001.day").write_bytes(record * 3)
    t = read_bars(tmp_path, kind="day", threads=like(2), markets={"xx": like(7)})
    assert t["market"].to_list() == [7, 7, 7] and t["symbol"].to_list() == ["7:000001"] * 3
    assert len(t.head(like(2))) == 2 and len(t.tail(like(2**62))) == 3


@pytest.mark.parametrize("call, message", [
    (lambda: pelqo._bulk.read_bar_files(),
     "read_bar_files() missing 7 required positional arguments: 'paths', 'kind', 'price_coeff', "
     "'vol_coeff', 'threads', 'markets', and 'codes'"),
    (lambda: pelqo._bulk.adjustment_factors(1, 2, 3),
     "adjustment_factors() takes 2 positional arguments but 3 were given"),
    (lambda: pelqo._bulk.ConnectionPool([], 1, retries=2, connection=1),
     "ConnectionPool() got an unexpected keyword argument 'connection'"),
])
def test_the_native_half_binds_as_the_dict_api_does(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def native_callables():
    """(label, callable) for every function and method of the native half that
    states a text signature, the pool's methods on a pool never connected."""
    bulk = pelqo._bulk
    pool = bulk.ConnectionPool([("127.0.0.1", 1)], 1, 0)
    found = [(n, getattr(bulk, n)) for n in dir(bulk)]
    for owner, instance in ((bulk.ConnectionPool, pool), (bulk.Table, read_bars([], kind="day"))):
        found += [(f"{owner.__name__}.{n}", getattr(instance, n)) for n, d in vars(owner).items()
                  if type(d).__name__ == "method_descriptor"]
    return [(label, f) for label, f in found
            if callable(f) and getattr(f, "__text_signature__", None)]


@pytest.mark.parametrize("label, function", native_callables(), ids=lambda x: x if isinstance(x, str) else "")
def test_a_native_text_signature_is_what_its_binder_takes(label, function):
    # The signatures are written beside the binder's parameter lists: whatever
    # the signature names by keyword, and how many it needs and takes, the
    # binder must agree (the values themselves are then refused, or taken).
    params = list(inspect.signature(function).parameters.values())
    only = [p.name for p in params if p.kind is inspect.Parameter.POSITIONAL_ONLY]
    named = [p.name for p in params if p.name not in only]
    required = [p.name for p in params if p.default is inspect.Parameter.empty]

    def binder_error(names, extra=0, **more):
        value = struct.Struct  # of no type any parameter takes
        args = [value] * (sum(n in names for n in only) + extra)
        try:
            function(*args, **{n: value for n in names if n not in only}, **more)
        except TypeError as e:
            if "argument" in str(e):
                return str(e)
        except Exception:
            pass
        return None

    assert binder_error(only + named) is None
    assert binder_error(required) is None
    if required:
        assert binder_error(required[1:]) is not None
    if not named:
        assert binder_error([], len(params) + 1) is not None
    assert binder_error(required, bogus=1) is not None
