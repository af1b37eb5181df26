"""Argument binding, conversion, name wrapping and the exclusive borrow,
through the public surface of an unconnected client."""

import collections

import pytest

from pelqo import ZelClient, ping_servers, read_daily_bars, read_minute_bars

OVERFLOW = "out of range integral type conversion attempted"


@pytest.fixture
def client():
    return ZelClient()


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


BINDING_CASES = [
    # (callable name, args, kwargs, exception class, exact message)
    ("connect", ("127.0.0.1",), {}, TypeError,
     "ZelClient.connect() missing 1 required positional argument: 'port'"),
    ("connect", (), {}, TypeError,
     "ZelClient.connect() missing 2 required positional arguments: 'ip' and 'port'"),
    ("connect", ("a", 1, 2), {}, TypeError,
     "ZelClient.connect() takes 2 positional arguments but 3 were given"),
    ("connect", (), {"ip": "a", "port": 1, "host": "b"}, TypeError,
     "ZelClient.connect() got an unexpected keyword argument 'host'"),
    ("connect", ("a",), {"ip": "b"}, TypeError,
     "ZelClient.connect() got multiple values for argument 'ip'"),
    # too many positional wins over a bad keyword; keywords are checked in the order given
    ("connect", ("a", 1, 2), {"x": 1}, TypeError,
     "ZelClient.connect() takes 2 positional arguments but 3 were given"),
    ("connect", ("a",), {"y": 1, "ip": "b"}, TypeError,
     "ZelClient.connect() got an unexpected keyword argument 'y'"),
    ("get_security_bars", (9, 1), {}, TypeError,
     "ZelClient.get_security_bars() missing 3 required positional arguments: 'code', 'start', and 'count'"),
    ("get_security_bars", (9,), {}, TypeError,
     "ZelClient.get_security_bars() missing 4 required positional arguments: 'market', 'code', 'start', and 'count'"),
    ("get_security_bars", (9, 1, "600000"), {"count": 1}, TypeError,
     "ZelClient.get_security_bars() missing 1 required positional argument: 'start'"),
    ("get_security_bars", (0, 1, "600036", 0), {}, TypeError,
     "ZelClient.get_security_bars() missing 1 required positional argument: 'count'"),
    ("get_transaction_data", (0, "000001"), {}, TypeError,
     "ZelClient.get_transaction_data() missing 2 required positional arguments: 'start' and 'count'"),
    ("get_security_quotes", ([], []), {}, TypeError,
     "ZelClient.get_security_quotes() takes 1 positional arguments but 2 were given"),
    ("get_report_file", ("f", 0, 1), {}, TypeError,
     "ZelClient.get_report_file() takes 2 positional arguments but 3 were given"),
    ("get_company_info_content", (0, "000001", "f", 0), {}, TypeError,
     "ZelClient.get_company_info_content() missing 1 required positional argument: 'length'"),
    ("get_finance_info", (), {"code": "1", "market": 1, "mkt": 2}, TypeError,
     "ZelClient.get_finance_info() got an unexpected keyword argument 'mkt'"),
    ("get_xdxr_info", (1,), {"market": 1}, TypeError,
     "ZelClient.get_xdxr_info() got multiple values for argument 'market'"),
    ("get_company_info_category", (1, "x", 3), {}, TypeError,
     "ZelClient.get_company_info_category() takes 2 positional arguments but 3 were given"),
]

FUNCTION_CASES = [
    (read_daily_bars, ("a", 1, 2, 3), {}, TypeError,
     "read_daily_bars() takes from 1 to 3 positional arguments but 4 were given"),
    (read_daily_bars, (), {}, TypeError,
     "read_daily_bars() missing 1 required positional argument: 'filepath'"),
    (read_daily_bars, ("a",), {"coeff": 1.0}, TypeError,
     "read_daily_bars() got an unexpected keyword argument 'coeff'"),
    (read_daily_bars, ("a", 1.0), {"price_coeff": 1.0}, TypeError,
     "read_daily_bars() got multiple values for argument 'price_coeff'"),
    (read_minute_bars, ("a", "b"), {}, TypeError,
     "read_minute_bars() takes 1 positional arguments but 2 were given"),
    (read_minute_bars, (), {}, TypeError,
     "read_minute_bars() missing 1 required positional argument: 'filepath'"),
    (ping_servers, ([], []), {}, TypeError,
     "ping_servers() takes 1 positional arguments but 2 were given"),
    (ping_servers, (), {"server": []}, TypeError,
     "ping_servers() got an unexpected keyword argument 'server'"),
]


@pytest.mark.parametrize("name,args,kwargs,exc,message", BINDING_CASES)
def test_method_binding_messages(client, name, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        getattr(client, name)(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize("fn,args,kwargs,exc,message", FUNCTION_CASES)
def test_function_binding_messages(fn, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message


def test_constructor_refuses_arguments():
    with pytest.raises(TypeError, match=r"^ZelClient\.__new__\(\) takes 0 positional arguments but 1 was given$"):
        ZelClient(1)
    with pytest.raises(TypeError, match=r"^ZelClient\.__new__\(\) got an unexpected keyword argument 'x'$"):
        ZelClient(x=1)


def test_disconnect_takes_no_arguments(client):
    assert client.disconnect() is None
    with pytest.raises(TypeError):
        client.disconnect(1)


NOT_INT = "'str' object cannot be interpreted as an integer"
FLOAT_INT = "'float' object cannot be interpreted as an integer"

CONVERSION_CASES = [
    # (method, args, exception class, exact message)
    ("connect", ("127.0.0.1", "7709"), TypeError, f"argument 'port': {NOT_INT}"),
    ("connect", ("127.0.0.1", 65536), OverflowError, OVERFLOW),
    ("connect", ("127.0.0.1", -1), OverflowError, OVERFLOW),
    ("connect", ("127.0.0.1", 2**64), OverflowError, "int too big to convert"),
    ("connect", (b"127.0.0.1", 1), TypeError, "argument 'ip': 'bytes' object cannot be cast as 'str'"),
    ("get_security_bars", (9, 1, b"600000", 0, 1), TypeError,
     "argument 'code': 'bytes' object cannot be cast as 'str'"),
    ("get_security_bars", (9.0, 1, "600000", 0, 1), TypeError, f"argument 'category': {FLOAT_INT}"),
    ("get_security_bars", (9, 1, "600000", 0, 65536), OverflowError, OVERFLOW),
    # parameters are converted in order; the first failure is the one raised
    ("get_security_bars", ("x", 1, b"600000", 0, 65536), TypeError, f"argument 'category': {NOT_INT}"),
    ("get_xdxr_info", (256, "600000"), OverflowError, OVERFLOW),
    ("get_xdxr_info", (-1, "600000"), OverflowError, OVERFLOW),
    ("get_finance_info", (None, "600000"), TypeError,
     "argument 'market': 'NoneType' object cannot be interpreted as an integer"),
    ("get_report_file", ("f", 2**32), OverflowError, OVERFLOW),
    ("get_report_file", (1, 0), TypeError, "argument 'filename': 'int' object cannot be cast as 'str'"),
    ("get_company_info_content", (0, "1", "f", 0, -1), OverflowError, OVERFLOW),
    ("get_company_info_category", (65536, "1"), OverflowError, OVERFLOW),
    ("get_transaction_data", (0, "1", 0, "5"), TypeError, f"argument 'count': {NOT_INT}"),
    ("get_security_quotes", ("600000",), TypeError, "argument 'stock_list': Can't extract `str` to `Vec`"),
    ("get_security_quotes", ({1: "a"},), TypeError,
     "argument 'stock_list': 'dict' object cannot be cast as 'Sequence'"),
    ("get_security_quotes", (5,), TypeError, "argument 'stock_list': 'int' object cannot be cast as 'Sequence'"),
    ("get_security_quotes", ([[0, "000001"]],), TypeError,
     "argument 'stock_list': 'list' object cannot be cast as 'tuple'"),
    ("get_security_quotes", ([(0, "000001", 1)],), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    ("get_security_quotes", ([(256, "000001")],), OverflowError, OVERFLOW),
    ("get_security_quotes", ([("0", "000001")],), TypeError, f"argument 'stock_list': {NOT_INT}"),
    ("get_security_quotes", ([(0, 1)],), TypeError,
     "argument 'stock_list': 'int' object cannot be cast as 'str'"),
    ("get_security_quotes", ([(0, "1"), (1, b"2")],), TypeError,
     "argument 'stock_list': 'bytes' object cannot be cast as 'str'"),
]


@pytest.mark.parametrize("name,args,exc,message", CONVERSION_CASES)
def test_conversion_errors_come_before_the_connection_check(client, name, args, exc, message):
    with pytest.raises(exc) as info:
        getattr(client, name)(*args)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_surrogate_text_fails_with_the_interpreters_encode_error(client):
    with pytest.raises(UnicodeEncodeError):
        client.get_xdxr_info(1, "\ud800")


REQUESTS = [
    ("get_security_bars", (65535, True, "600000", 0, Index(1))),
    ("get_report_file", ("f", 4294967295)),
    ("get_xdxr_info", (255, "600000")),
    ("get_transaction_data", (0, "000001", 0, 10)),
    ("get_security_quotes", ([(0, "000001")],)),
    ("get_security_quotes", ([],)),
    ("get_company_info_category", (65535, "000001")),
    ("get_company_info_content", (0, "000001", "f", 0, 4294967295)),
    ("get_finance_info", (1, "600036")),
]


@pytest.mark.parametrize("name,args", REQUESTS)
def test_requests_on_a_new_client_are_not_connected(client, name, args):
    with pytest.raises(ConnectionError) as info:
        getattr(client, name)(*args)
    assert type(info.value) is ConnectionError
    assert str(info.value) == "Not connected"


def test_keywords_in_any_order(client):
    with pytest.raises(ConnectionError, match="^Not connected$"):
        client.get_security_bars(count=1, start=0, code="600000", market=1, category=9)


def test_named_tuples_and_user_sequences_are_accepted(client):
    Pair = collections.namedtuple("Pair", "market code")

    class Seq:
        def __len__(self):
            raise RuntimeError("length is only a hint")

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return Pair(i, "00000%d" % i)

    for stock_list in ([Pair(0, "000001")], (Pair(1, "600000"),), Seq()):
        with pytest.raises(ConnectionError, match="^Not connected$"):
            client.get_security_quotes(stock_list)


class StrSubclass(str):
    pass


def test_str_subclass_accepted(client):
    with pytest.raises(ConnectionError, match="^Not connected$"):
        client.get_xdxr_info(1, StrSubclass("600000"))


def test_type_error_wrapping_keeps_the_cause(client):
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("bad index") from e

    with pytest.raises(TypeError) as info:
        client.get_xdxr_info(Bad(), "600000")
    assert str(info.value) == "argument 'market': bad index"
    assert isinstance(info.value.__cause__, KeyError)


def test_type_error_subclass_is_not_wrapped(client):
    class MyTypeError(TypeError):
        pass

    class Bad:
        def __index__(self):
            raise MyTypeError("mine")

    with pytest.raises(MyTypeError) as info:
        client.get_xdxr_info(Bad(), "600000")
    assert str(info.value) == "mine"


def test_reentry_from_index_is_already_borrowed(client):
    seen = []

    class Reenter:
        def __index__(self):
            try:
                client.disconnect()
            except RuntimeError as e:
                seen.append(str(e))
            return 1

    with pytest.raises(ConnectionError, match="^Not connected$"):
        client.get_xdxr_info(Reenter(), "600000")
    assert seen == ["Already borrowed"]
    # the borrow is released after the call, also after a failure
    assert client.disconnect() is None


def test_reentry_from_a_sequence_iterator(client):
    seen = []

    def items():
        try:
            client.get_security_quotes([])
        except RuntimeError as e:
            seen.append(str(e))
        yield (0, "000001")

    class Seq(list):
        def __iter__(self):
            return items()

    with pytest.raises(ConnectionError):
        client.get_security_quotes(Seq())
    assert seen == ["Already borrowed"]


def test_other_clients_are_independent(client):
    other = ZelClient()

    class UsesOther:
        def __index__(self):
            assert other.disconnect() is None
            return 1

    with pytest.raises(ConnectionError):
        client.get_xdxr_info(UsesOther(), "600000")


def test_wrong_receiver_is_refused_by_the_descriptor():
    with pytest.raises(TypeError, match="doesn't apply to a 'object' object"):
        ZelClient.connect(object(), "127.0.0.1", 1)


@pytest.mark.parametrize("value", [0.5, 1, True, Index(3)])
def test_float_arguments_accept_what_converts(tmp_path, value):
    path = tmp_path / "empty.day"
    path.write_bytes(b"")
    assert read_daily_bars(str(path), value) == []
    assert read_daily_bars(str(path), vol_coeff=value) == []


def test_float_argument_refuses_text(tmp_path):
    with pytest.raises(TypeError) as info:
        read_daily_bars(str(tmp_path / "x.day"), "0.01")
    assert str(info.value) == "argument 'price_coeff': must be real number, not str"


@pytest.mark.parametrize("param", ["price_coeff", "vol_coeff"])
def test_none_is_not_the_default(tmp_path, param):
    with pytest.raises(TypeError) as info:
        read_daily_bars(str(tmp_path / "x.day"), **{param: None})
    assert str(info.value).startswith(f"argument '{param}': ")


# ---- every request parameter, by its kind ----------------------------------------
# The methods and their parameters come from the text signatures, which the
# request descriptions spell; each parameter's kind from the compiled
# descriptions (tests/helpers/descriptions.cpp).

REQUEST_METHODS = [n for n in dir(ZelClient) if n.startswith("get_")]

# A value of each kind that converts (its largest, where it has one).
VALID = {"u8": 255, "u16": 65535, "u32": 2**32 - 1, "text": "600000",
         "market_code_list": [(0, "000001")]}


def refusals(kind):
    """(value, exception class, message with {} for the parameter's name)."""
    if kind == "text":
        return [(b"x", TypeError, "argument '{}': 'bytes' object cannot be cast as 'str'"),
                (1, TypeError, "argument '{}': 'int' object cannot be cast as 'str'"),
                (None, TypeError, "argument '{}': 'NoneType' object cannot be cast as 'str'")]
    if kind == "market_code_list":
        return [("600000", TypeError, "argument '{}': Can't extract `str` to `Vec`"),
                ([(256, "000001")], OverflowError, OVERFLOW)]
    bits = {"u8": 8, "u16": 16, "u32": 32}[kind]
    return [(2**bits, OverflowError, OVERFLOW), (-1, OverflowError, OVERFLOW),
            ("1", TypeError, f"argument '{{}}': {NOT_INT}"),
            (1.0, TypeError, f"argument '{{}}': {FLOAT_INT}"),
            (None, TypeError, "argument '{}': 'NoneType' object cannot be interpreted as an integer")]


@pytest.fixture(scope="module")
def param_kinds(load_helper):
    return load_helper("descriptions").params()


def signature_params(method):
    # "($self, category, market, ...)"
    return [p.strip() for p in getattr(ZelClient, method).__text_signature__.strip("()").split(",")][1:]


@pytest.mark.parametrize("method", REQUEST_METHODS)
def test_every_parameter_converts_by_its_kind_before_the_connection_check(client, param_kinds,
                                                                          method):
    kinds = param_kinds[method]
    assert [name for name, _ in kinds] == signature_params(method)
    valid = [VALID[kind] for _, kind in kinds]
    with pytest.raises(ConnectionError, match="^Not connected$"):
        getattr(client, method)(*valid)
    for index, (name, kind) in enumerate(kinds):
        for bad, exc, message in refusals(kind):
            args = list(valid)
            args[index] = bad
            with pytest.raises(exc) as info:
                getattr(client, method)(*args)
            assert type(info.value) is exc, (name, bad)
            assert str(info.value) == message.format(name), (name, bad)
    # Parameters are converted in order: with every one bad, the first one's
    # failure is raised.
    _, exc, message = refusals(kinds[0][1])[0]
    with pytest.raises(exc) as info:
        getattr(client, method)(*[refusals(kind)[0][0] for _, kind in kinds])
    assert str(info.value) == message.format(kinds[0][0])
