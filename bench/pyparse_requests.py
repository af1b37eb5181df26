"""Pure-Python parsers of the quote, transaction and event bodies, written
for speed in plain Python: the yardstick the native parsers are compared to."""

from __future__ import annotations

import struct

_u16 = struct.Struct("<H").unpack_from
_u32 = struct.Struct("<I").unpack_from
_f32x4 = struct.Struct("<4f").unpack_from
_u32x4 = struct.Struct("<4I").unpack_from
_event = struct.Struct("<IB").unpack_from

LADDER = [f"{p}{lvl}" for lvl in range(1, 6) for p in ("bid", "ask", "bid_vol", "ask_vol")]
UNKNOWN = "\u672a\u77e5"
NAMES = [UNKNOWN, "\u9664\u6743\u9664\u606f", "\u9001\u914d\u80a1\u4e0a\u5e02",
         "\u975e\u6d41\u901a\u80a1\u4e0a\u5e02", "\u672a\u77e5\u80a1\u672c\u53d8\u52a8",
         "\u80a1\u672c\u53d8\u5316", "\u589e\u53d1\u65b0\u80a1", "\u80a1\u4efd\u56de\u8d2d",
         "\u589e\u53d1\u65b0\u80a1\u4e0a\u5e02", "\u8f6c\u914d\u80a1\u4e0a\u5e02",
         "\u53ef\u8f6c\u503a\u4e0a\u5e02", "\u6269\u7f29\u80a1", "\u975e\u6d41\u901a\u80a1\u7f29\u80a1",
         "\u9001\u8ba4\u8d2d\u6743\u8bc1", "\u9001\u8ba4\u6cbd\u6743\u8bc1"]


def varint(b: bytes, pos: int, n: int):
    if pos >= n:
        return 0, pos
    c = b[pos]
    pos += 1
    v = c & 0x3F
    neg = c & 0x40
    shift = 6
    while c & 0x80:
        if pos >= n:
            break
        c = b[pos]
        pos += 1
        v += (c & 0x7F) << shift
        shift += 7
    v &= 0xFFFFFFFFFFFFFFFF
    if neg:
        v = -v & 0xFFFFFFFFFFFFFFFF
    return (v - (1 << 64) if v >> 63 else v), pos


def volume_float(w: int) -> float:
    b3 = w >> 24
    b2 = (w >> 16) & 0xFF
    b1 = (w >> 8) & 0xFF
    b0 = w & 0xFF
    e = 2 * b3
    s = 2.0 if w & 0x800000 else 1.0
    t1 = 2.0 ** (e - 127)
    if b2 > 128:
        t2 = (b2 & 0x7F) * 2.0 ** (e - 133) + 128 * 2.0 ** (e - 134)
    elif w >= 0x43000000:
        t2 = b2 * 2.0 ** (e - 134)
    else:
        t2 = b2 * 2.0 ** (134 - e)
    return ((t1 + t2) + b1 * 2.0 ** (e - 142) * s) + b0 * 2.0 ** (e - 150) * s


def parse_quotes(b: bytes) -> list:
    n = len(b)
    if n < 4:
        return []
    count = _u16(b, 2)[0]
    out = []
    pos = 4
    while len(out) < count:
        if pos + 9 > n:
            break
        market = b[pos]
        raw = b[pos + 1:pos + 7]
        try:
            code = raw.decode("utf-8").rstrip("\0")
        except UnicodeDecodeError:
            code = ""
        pos += 9
        p, pos = varint(b, pos, n)
        vals = []
        for _ in range(8):
            v, pos = varint(b, pos, n)
            vals.append(v)
        if pos + 4 > n:
            break
        amount = volume_float(_u32(b, pos)[0])
        pos += 4
        s_vol, pos = varint(b, pos, n)
        b_vol, pos = varint(b, pos, n)
        _, pos = varint(b, pos, n)
        _, pos = varint(b, pos, n)
        d = {"market": market, "code": code, "price": p / 100.0,
             "last_close": (p + vals[0]) / 100.0, "open": (p + vals[1]) / 100.0,
             "high": (p + vals[2]) / 100.0, "low": (p + vals[3]) / 100.0,
             "servertime": vals[4], "vol": vals[6], "cur_vol": vals[7], "amount": amount,
             "s_vol": s_vol, "b_vol": b_vol}
        for lvl in range(1, 6):
            bid, pos = varint(b, pos, n)
            ask, pos = varint(b, pos, n)
            bv, pos = varint(b, pos, n)
            av, pos = varint(b, pos, n)
            d[f"bid{lvl}"] = (p + bid) / 100.0
            d[f"ask{lvl}"] = (p + ask) / 100.0
            d[f"bid_vol{lvl}"] = bv
            d[f"ask_vol{lvl}"] = av
        if pos + 2 <= n:
            pos += 2
        for _ in range(4):
            _, pos = varint(b, pos, n)
        out.append(d)
        if pos + 4 <= n:
            pos += 4
    return out


def parse_transactions(b: bytes) -> list:
    n = len(b)
    if n < 2:
        return []
    count = _u16(b, 0)[0]
    out = []
    pos = 2
    price = 0
    while len(out) < count:
        if pos + 2 > n:
            break
        t = _u16(b, pos)[0]
        pos += 2
        diff, pos = varint(b, pos, n)
        vol, pos = varint(b, pos, n)
        num, pos = varint(b, pos, n)
        bs, pos = varint(b, pos, n)
        _, pos = varint(b, pos, n)
        price += diff
        out.append({"time": f"{t // 60:02d}:{t % 60:02d}", "price": price / 100.0,
                    "vol": vol, "num": num, "buyorsell": bs})
    return out


def _share(w: int) -> float:
    return 0.0 if w == 0 else volume_float(w)


def parse_xdxr(b: bytes) -> list:
    n = len(b)
    if n < 11:
        return []
    count = _u16(b, 9)[0]
    out = []
    pos = 11
    while len(out) < count and pos + 29 <= n:
        date, cat = _event(b, pos + 8)
        d = {"year": date // 10000, "month": date // 100 % 100, "day": date % 100,
             "category": cat, "name": NAMES[cat] if cat <= 14 else UNKNOWN}
        if cat == 1:
            a, bb, c, dd = _f32x4(b, pos + 13)
            d.update(fenhong=a, peigujia=bb, songzhuangu=c, peigu=dd)
        elif cat in (11, 12):
            d["suogu"] = _f32x4(b, pos + 13)[2]
        elif cat in (13, 14):
            a, _, c, _ = _f32x4(b, pos + 13)
            d.update(xingquanjia=a, fenshu=c)
        else:
            a, bb, c, dd = _u32x4(b, pos + 13)
            d.update(panqianliutong=_share(a), qianzongguben=_share(bb),
                     panhouliutong=_share(c), houzongguben=_share(dd))
        out.append(d)
        pos += 29
    return out
