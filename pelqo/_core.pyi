"""pelqo._core — high-performance ZEL data reader.

Types for the native module. The record classes below (``SecurityBar``,
``SecurityQuote`` and the rest) exist for type checkers only: at run time
every record is a plain ``dict`` whose keys are inserted in the order the
class lists them. Import them under ``typing.TYPE_CHECKING``.

Exceptions shared by every ``ZelClient`` request method:

- ``TypeError``: a wrong number of arguments, an unknown or repeated keyword,
  or an argument of the wrong type ("argument 'code': 'bytes' object cannot
  be cast as 'str'");
- ``OverflowError``: an integer outside its range, "out of range integral
  type conversion attempted";
- ``UnicodeEncodeError``: a str argument that has no UTF-8 form (a lone
  surrogate);
- ``RuntimeError``: "Already borrowed", when code run while the arguments
  are converted (an ``__index__``, a sequence's iterator) calls back into
  the same client (a call from another thread waits for the client instead);
- ``ConnectionError``: "Not connected", on a client without a connection,
  after the arguments have been checked; "Connection out of step: ..." when
  the server sent bytes that no request asked for (the connection is dropped);
- ``OSError`` and its subclasses when sending or receiving fails:
  ``BlockingIOError`` when a send or receive waits out its 10 s limit,
  ``BrokenPipeError`` / ``ConnectionResetError`` when the server has gone,
  plain ``OSError`` "failed to fill whole buffer" when the server closes in
  the middle of a response and "corrupt deflate stream" for a compressed
  body that does not inflate. The message ends with "(os error N)" where
  the system gave an error number; ``errno`` itself is None. A failure after
  the request began to be sent drops the connection: ``connect`` again. A
  compressed body that arrived whole but does not inflate keeps it.

A signal handler runs while a call waits on the network; its exception (a
``KeyboardInterrupt``) ends the call and drops the connection.

A short or malformed response body is never an error: the call returns the
records finished so far (an empty list, an empty dict, an empty str).

An internal fault of the native core is raised as
``pelqo._core.PanicException``, which derives from ``BaseException``, not
``Exception``, and is not an attribute of the module.
"""

from collections.abc import Sequence
from typing import Literal, SupportsFloat, SupportsIndex, TypedDict, final

__all__ = ["read_daily_bars", "read_minute_bars", "ping_servers", "ZelClient"]

# --- records of ZelClient ----------------------------------------------------


@final
class SecurityBar(TypedDict):
    """One K-line bar of ``ZelClient.get_security_bars``."""

    datetime: str
    """"YYYY-MM-DD hh:mm"; 15:00 for the day-based categories."""
    open: float
    high: float
    low: float
    close: float
    vol: float
    amount: float


@final
class SecurityQuote(TypedDict):
    """One snapshot of ``ZelClient.get_security_quotes``: prices in currency
    units, volumes and the server time as the server's raw integers."""

    market: int
    code: str
    price: float
    last_close: float
    open: float
    high: float
    low: float
    servertime: int
    vol: int
    cur_vol: int
    amount: float
    s_vol: int
    b_vol: int
    bid1: float
    ask1: float
    bid_vol1: int
    ask_vol1: int
    bid2: float
    ask2: float
    bid_vol2: int
    ask_vol2: int
    bid3: float
    ask3: float
    bid_vol3: int
    ask_vol3: int
    bid4: float
    ask4: float
    bid_vol4: int
    ask_vol4: int
    bid5: float
    ask5: float
    bid_vol5: int
    ask_vol5: int


@final
class Transaction(TypedDict):
    """One tick of ``ZelClient.get_transaction_data``."""

    time: str
    """"hh:mm"."""
    price: float
    vol: int
    num: int
    buyorsell: int


class _XdxrEvent(TypedDict):
    year: int
    month: int
    day: int
    category: int
    name: str


@final
class XdxrDividend(_XdxrEvent):
    """Category 1 (除权除息): cash dividend, rights-issue price, bonus and
    transferred shares, rights shares."""

    fenhong: float
    peigujia: float
    songzhuangu: float
    peigu: float


@final
class XdxrConsolidation(_XdxrEvent):
    """Categories 11 and 12: a share split or consolidation figure."""

    suogu: float


@final
class XdxrWarrant(_XdxrEvent):
    """Categories 13 and 14: warrant exercise price and number of warrants."""

    xingquanjia: float
    fenshu: float


@final
class XdxrShareChange(_XdxrEvent):
    """Every other category (0, 2 to 10, 15 to 255): tradable and total
    share capital before and after the event."""

    panqianliutong: float
    qianzongguben: float
    panhouliutong: float
    houzongguben: float


XdxrEvent = XdxrDividend | XdxrConsolidation | XdxrWarrant | XdxrShareChange
"""One event of ``ZelClient.get_xdxr_info``. Every event has "year",
"month", "day", "category" and "name", then the keys of exactly one group;
tell the groups apart with a key test (``if "fenhong" in event:``)."""


class FinanceInfo(TypedDict, total=False):
    """The summary of ``ZelClient.get_finance_info``: all 36 keys, or none
    at all when the server sends no summary (an unknown security). Every
    float but "gudongrenshu" (holders) and "meigujingzichan" (net assets per
    share) is the server's value times 10000."""

    market: int
    code: str
    liutongguben: float
    province: int
    industry: int
    updated_date: int
    ipo_date: int
    zongguben: float
    guojiagu: float
    faqirenfarengu: float
    farengu: float
    bgu: float
    hgu: float
    zhigonggu: float
    zongzichan: float
    liudongzichan: float
    gudingzichan: float
    wuxingzichan: float
    gudongrenshu: float
    liudongfuzhai: float
    changqifuzhai: float
    zibengongjijin: float
    jingzichan: float
    zhuyingshouru: float
    zhuyinglirun: float
    yingshouzhangkuan: float
    yingyelirun: float
    touzishouyu: float
    jingyingxianjinliu: float
    zongxianjinliu: float
    cunhuo: float
    lirunzonghe: float
    shuihoulirun: float
    jinglirun: float
    weifenpeilirun: float
    meigujingzichan: float


@final
class CompanyInfoEntry(TypedDict):
    """One entry of ``ZelClient.get_company_info_category``. "filename",
    "start" and "length" are the arguments of
    ``get_company_info_content`` that fetch the entry's text."""

    name: str
    filename: str
    start: int
    length: int


# --- records of the bar-file readers -----------------------------------------


@final
class DailyBar(TypedDict):
    """One record of ``read_daily_bars``."""

    date: str
    """"YYYY-MM-DD"."""
    open: float
    high: float
    low: float
    close: float
    amount: float
    volume: float


@final
class MinuteBar(TypedDict):
    """One record of ``read_minute_bars``."""

    datetime: str
    """"YYYY-MM-DD hh:mm"."""
    open: float
    high: float
    low: float
    close: float
    amount: float
    volume: float


# --- module functions --------------------------------------------------------


def read_daily_bars(
    filepath: str,
    price_coeff: SupportsFloat | SupportsIndex = 0.01,
    vol_coeff: SupportsFloat | SupportsIndex = 0.01,
) -> list[DailyBar]:
    """Read daily bars from a .day file. Returns a list of dicts.

    Each dict has keys: date, open, high, low, close, amount, volume.

    Prices and volume are the file's integers times ``price_coeff`` and
    ``vol_coeff``; "amount" is the stored float, unscaled. Bytes after the
    last whole 32-byte record are ignored.

    Raises ``FileNotFoundError`` "File not found: {filepath}" when the path
    cannot be looked up, ``OSError`` "Cannot open file: ..." or "Cannot mmap
    file: ..." when it cannot be read, ``TypeError`` for a filepath that is
    not a str or a coefficient that is not a number.
    """


def read_minute_bars(filepath: str) -> list[MinuteBar]:
    """Read minute bars from a .lc1 or .lc5 file. Returns a list of dicts.

    Each dict has keys: datetime, open, high, low, close, amount, volume.

    Raises ``FileNotFoundError`` "File not found: {filepath}", ``OSError``
    "Cannot open file: ..." or "Cannot mmap file: ...", ``TypeError`` for a
    filepath that is not a str.
    """


def ping_servers(servers: Sequence[tuple[str, SupportsIndex]]) -> list[tuple[str, int, int]]:
    """Ping multiple ZEL HQ servers concurrently and return their response latencies.
    Returns a list of tuples (ip, port, latency_ms). If a server fails, latency is returned as 9999.

    Each server gets one TCP connect of at most 2 s, all at the same time;
    the list is sorted fastest first, ties in input order. ``ip`` is a
    numeric address (IPv6 in brackets, "[::1]"); a host name is not
    resolved and gives 9999.

    Raises ``TypeError`` when ``servers`` is a str, not a sequence, or holds
    anything but (str, int) tuples, ``ValueError`` for a tuple of other than
    two items, ``OverflowError`` for a port outside 0..65535. A server that
    cannot be reached is never an error.
    """


# --- the client --------------------------------------------------------------


class ZelClient:
    """A client of one ZEL quote server: ``connect``, then any number of
    requests, then ``disconnect``.

    Every call blocks the calling thread and holds the interpreter lock
    until it returns: at most 5 s to connect, then at most 10 s for each
    send or receive. Calls on one client run one at a time; to fetch in
    parallel, use one client per process.
    """

    def __init__(self) -> None:
        """A client without a connection. Takes no arguments."""

    def connect(self, ip: str, port: SupportsIndex) -> Literal[True]:
        """Connect to ``ip:port`` and send the three set-up packets; returns
        True. ``ip`` is a numeric IPv4 address or a bracketed IPv6 address
        ("[::1]"); host names are not resolved. A connected client replaces
        its connection only once the new one is set up.

        Raises ``ValueError`` "Invalid address '{ip}:{port}': invalid socket
        address syntax", ``ConnectionError`` "Connect failed: ..." (refused,
        unreachable, or "connection timed out" after 5 s), ``OSError`` when
        the time-outs cannot be set or a set-up packet cannot be sent. On any
        failure the previous connection, if any, stays in place.
        """

    def disconnect(self) -> None:
        """Close the connection, if there is one. Never fails."""

    def get_security_bars(
        self,
        category: SupportsIndex,
        market: SupportsIndex,
        code: str,
        start: SupportsIndex,
        count: SupportsIndex,
    ) -> list[SecurityBar]:
        """category: 0..11, market: 0/1, code: "600036", start: offset, count: num

        Up to ``count`` bars of one category, ``start`` bars back from the
        latest, oldest first. All five arguments are 16-bit unsigned except
        ``code``. Raises the request exceptions of this module.
        """

    def get_report_file(self, filename: str, offset: SupportsIndex) -> tuple[int, bytes]:
        """One chunk of a server-side file from byte ``offset`` (32-bit
        unsigned): (the leading 32-bit value of the answer, the chunk's
        bytes). Call again with ``offset + len(chunk)`` for the next chunk;
        an empty chunk means the end. Raises the request exceptions of this
        module.
        """

    def get_xdxr_info(self, market: SupportsIndex, code: str) -> list[XdxrEvent]:
        """The ex-rights and ex-dividend events of one security, in the
        server's order. ``market`` is 8-bit unsigned. Raises the request exceptions
        of this module.
        """

    def get_transaction_data(
        self, market: SupportsIndex, code: str, start: SupportsIndex, count: SupportsIndex
    ) -> list[Transaction]:
        """Up to ``count`` ticks, ``start`` ticks back from the latest, in
        the server's order. ``market`` is 16-bit unsigned. Raises the request exceptions of this module.
        """

    def get_security_quotes(
        self, stock_list: Sequence[tuple[SupportsIndex, str]]
    ) -> list[SecurityQuote]:
        """Snapshots of several securities in one request, given as
        (market, code) tuples (named tuples too), in the server's order; an
        empty list returns [] without a request.

        Raises ``TypeError`` "argument 'stock_list': ..." for a str or items
        that are not (int, str) tuples, ``ValueError`` "expected tuple of
        length 2, but got tuple of length N", ``OverflowError`` for a market
        outside 0..255, and the request exceptions of this module.
        """

    def get_company_info_category(
        self, market: SupportsIndex, code: str
    ) -> list[CompanyInfoEntry]:
        """The table of contents of a security's company information.
        Raises the request exceptions of this module.
        """

    def get_company_info_content(
        self,
        market: SupportsIndex,
        code: str,
        filename: str,
        start: SupportsIndex,
        length: SupportsIndex,
    ) -> str:
        """The text of ``length`` bytes of ``filename`` from ``start`` (both
        32-bit unsigned), as an entry of ``get_company_info_category`` gives
        them. Raises the request exceptions of this module.
        """

    def get_finance_info(self, market: SupportsIndex, code: str) -> FinanceInfo:
        """The financial summary of one security, or {} when the server has
        none. ``market`` is 8-bit unsigned; "market" and "code" of the
        result are the arguments as given. Raises the request exceptions of
        this module.
        """
