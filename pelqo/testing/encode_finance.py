"""The finance summary record as the server sends it, from wire values."""

from __future__ import annotations

import struct

FINANCE_COMMAND = 0x0010
FINANCE_BODY_SIZE = 141

# (key, struct format) from offset 9 on, in wire order. Float fields are the
# wire's f32 values; the client scales most of them by 10000.
FINANCE_LAYOUT: tuple[tuple[str, str], ...] = (
    ("liutongguben", "f"),
    ("province", "H"),
    ("industry", "H"),
    ("updated_date", "I"),
    ("ipo_date", "I"),
) + tuple(
    (key, "f")
    for key in (
        "zongguben", "guojiagu", "faqirenfarengu", "farengu", "bgu", "hgu",
        "zhigonggu", "zongzichan", "liudongzichan", "gudingzichan",
        "wuxingzichan", "gudongrenshu", "liudongfuzhai", "changqifuzhai",
        "zibengongjijin", "jingzichan", "zhuyingshouru", "zhuyinglirun",
        "yingshouzhangkuan", "yingyelirun", "touzishouyu",
        "jingyingxianjinliu", "zongxianjinliu", "cunhuo", "lirunzonghe",
        "shuihoulirun", "jinglirun", "weifenpeilirun", "meigujingzichan",
    )
)
_FORMAT = "<" + "".join(fmt for _, fmt in FINANCE_LAYOUT)
assert 9 + struct.calcsize(_FORMAT) == FINANCE_BODY_SIZE


def encode_finance_body(values: dict | None = None, *, head: bytes = bytes(9),
                        extra: bytes = b"") -> bytes:
    """A finance body from wire values keyed by record key (missing ones are
    0). `head` is the nine bytes the client skips; `extra` trails the record."""
    values = values or {}
    unknown = set(values) - {key for key, _ in FINANCE_LAYOUT}
    if unknown:
        raise KeyError(f"not finance fields: {sorted(unknown)}")
    if len(head) != 9:
        raise ValueError("head is nine bytes")
    record = struct.pack(_FORMAT, *(values.get(key, 0) for key, _ in FINANCE_LAYOUT))
    return bytes(head) + record + bytes(extra)


def decode_finance_request(packet: bytes) -> tuple[int, str]:
    """(market, code) of a finance request (also of an event request, which
    has the same layout)."""
    return packet[14], packet[15:21].rstrip(b"\0").decode("utf-8", "replace")
