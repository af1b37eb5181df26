"""GBK text decoding (BOM sniffing, then UTF-8, UTF-16 or gb18030 with
replacement), checked against the index files, Python's UTF-8 codec and a
queue-based rendering of the decoder algorithm; and the generated table."""

from __future__ import annotations

import bisect
import functools
import pathlib
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

ROOT = pathlib.Path(__file__).resolve().parent.parent
INDEX = ROOT / "data" / "whatwg"
R = "\ufffd"


@pytest.fixture(scope="module")
def probe(load_helper):
    return load_helper("textprobe")


@functools.cache
def index(name: str) -> dict[int, int]:
    out = {}
    for line in (INDEX / name).read_text(encoding="utf-8").split("\n"):
        if line and not line.startswith("#"):
            fields = line.split("\t")
            out[int(fields[0])] = int(fields[1], 16)
    return out


def two_byte() -> dict[int, int]:
    return index("index-gb18030.txt")


def ranges_code_point(pointer: int) -> int | None:
    if 39419 < pointer < 189000 or pointer > 1237575:
        return None
    if pointer == 7457:
        return 0xE7C7
    runs = index("index-gb18030-ranges.txt")
    starts = sorted(runs)
    offset = starts[bisect.bisect_right(starts, pointer) - 1]
    return runs[offset] + pointer - offset


def reference_gb18030(data: bytes) -> str:
    """The decoder's handler run over an explicit queue; "restore" pushes
    bytes back in front of the queue."""
    queue = list(data)
    out = []
    first = second = third = 0
    two = two_byte()
    while True:
        byte = queue.pop(0) if queue else None
        if byte is None:
            if first or second or third:
                out.append(R)
            return "".join(out)
        if third:
            if not 0x30 <= byte <= 0x39:
                queue[:0] = [second, third, byte]
                first = second = third = 0
                out.append(R)
                continue
            cp = ranges_code_point((first - 0x81) * 12600 + (second - 0x30) * 1260
                                   + (third - 0x81) * 10 + byte - 0x30)
            first = second = third = 0
            out.append(R if cp is None else chr(cp))
            continue
        if second:
            if 0x81 <= byte <= 0xFE:
                third = byte
                continue
            queue[:0] = [second, byte]
            first = second = 0
            out.append(R)
            continue
        if first:
            if 0x30 <= byte <= 0x39:
                second = byte
                continue
            lead, first = first, 0
            pointer = None
            if 0x40 <= byte <= 0x7E or 0x80 <= byte <= 0xFE:
                pointer = (lead - 0x81) * 190 + byte - (0x40 if byte < 0x7F else 0x41)
            cp = two.get(pointer) if pointer is not None else None
            if cp is not None:
                out.append(chr(cp))
                continue
            if byte < 0x80:
                queue.insert(0, byte)
            out.append(R)
            continue
        if byte < 0x80:
            out.append(chr(byte))
        elif byte == 0x80:
            out.append("\u20ac")
        elif byte <= 0xFE:
            first = byte
        else:
            out.append(R)


def test_table_is_generated_from_the_index_files():
    result = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_gbk_table.py"), "--check"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_sources_are_ascii():
    for folder in ("src", "tools", "tests/cpp"):
        for path in (ROOT / folder).rglob("*"):
            if path.suffix in {".cpp", ".hpp", ".py", ".txt", ".sh"}:
                path.read_bytes().decode("ascii")  # raises on the first other byte


def test_every_two_byte_sequence(probe):
    # After a whole pair the decoder is back in its first state, so all pairs
    # go through one call; a 0x7F trail is an error and then stands for itself.
    data = bytearray()
    want = []
    for lead in range(0x81, 0xFF):
        for trail in range(0x40, 0xFF):
            data += bytes([lead, trail])
            if trail == 0x7F:
                want.append(R + "\x7f")
            else:
                pointer = (lead - 0x81) * 190 + trail - (0x40 if trail < 0x7F else 0x41)
                want.append(chr(two_byte()[pointer]))
    assert probe.gbk(bytes(data)) == "".join(want)


def four_bytes(pointer: int) -> bytes:
    return bytes([0x81 + pointer // 12600, 0x30 + pointer % 12600 // 1260,
                  0x81 + pointer % 1260 // 10, 0x30 + pointer % 10])


def test_every_four_byte_sequence_of_the_bmp(probe):
    pointers = range(0, 39420 + 1)
    got = probe.gbk(b"".join(four_bytes(p) for p in pointers))
    want = "".join(R if ranges_code_point(p) is None else chr(ranges_code_point(p))
                   for p in pointers)
    assert got == want


@pytest.mark.parametrize(
    "pointer, text",
    [
        (0, "\x80"),
        (7456, "\u1e3e"),
        (7457, "\ue7c7"),  # mapped on its own, not by its run
        (7458, "\u1e40"),
        (39419, "\uffff"),
        (39420, R),
        (188999, R),
        (189000, "\U00010000"),
        (189001, "\U00010001"),
        (1237575, "\U0010ffff"),
        (1237576, R),
        (1587599, R),
    ],
)
def test_four_byte_pointer_rules(probe, pointer, text):
    assert probe.gbk(four_bytes(pointer)) == text


@pytest.mark.parametrize(
    "hexbytes, text",
    [
        ("", ""),
        ("41 00 0A 20 42", "A\0\n B"),  # nothing trimmed
        ("80", "\u20ac"),
        ("FF", R),
        ("81", R),
        ("81 30", R),  # a sequence cut by the end is one error
        ("81 30 81", R),
        ("C4 E3", "\u4f60"),
        ("A3 A0", "\u3000"),
        ("81 7F", R + "\x7f"),
        ("81 FF 41", R + "A"),
        ("81 30 20", R + "0 "),  # bad third byte: the second is read again
        ("81 30 FF 30", R + "0" + R + "0"),
        ("81 30 81 20", R + "0" + R + " "),  # bad fourth byte: three read again
        ("81 30 C4 E3", R + "0\u4f60"),
        ("81 30 81 81 30 81 30", R + "0\u4e96" + "0" + R),
        ("84 31 A5 30 41", R + "A"),  # no code point: all four bytes consumed
        # byte order marks
        ("EF BB BF", ""),
        ("EF BB BF C4 E3", R + R),
        ("EF BB BF EF BB BF", "\ufeff"),
        ("EF BB", "\u9518"),
        ("FF FE 41 00", "A"),
        ("FE FF 00 41", "A"),
        ("FF FE", ""),
        ("FF FE 41", R),
        ("FF FE 3D D8 00 DE", "\U0001f600"),
        ("FE FF D8 3D DE 00", "\U0001f600"),
        ("FF FE 3D D8 41 00", R + "A"),
        ("FF FE 3D D8 3D D8 00 DE", R + "\U0001f600"),
        ("FF FE 00 DC", R),
        ("FF FE 3D D8 41", R),
    ],
)
def test_shapes(probe, hexbytes, text):
    assert probe.gbk(bytes.fromhex(hexbytes)) == text


gbkish = st.lists(
    st.one_of(st.integers(0, 255), st.sampled_from([0x30, 0x39, 0x81, 0x84, 0xE3, 0xFE, 0x7F])),
    max_size=40,
).map(bytes)


@settings(max_examples=3000, deadline=None)
@given(gbkish)
def test_gbk_matches_the_queue_algorithm(probe, data):
    if data[:3] == b"\xef\xbb\xbf" or data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        data = b"A" + data
    assert probe.gbk(data) == reference_gb18030(data)


@settings(max_examples=3000, deadline=None)
@given(st.binary(max_size=40) | st.text(max_size=10).map(lambda s: s.encode("utf-8")))
def test_utf8_matches_python_replacement(probe, data):
    want = data.decode("utf-8", "replace")
    assert probe.utf8(data) == want
    assert probe.gbk(b"\xef\xbb\xbf" + data) == want


@settings(max_examples=1000, deadline=None)
@given(st.binary(max_size=40))
def test_utf16_matches_python_where_python_is_strict(probe, data):
    for bom, codec in ((b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be")):
        try:
            want = data.decode(codec)
        except UnicodeDecodeError:
            continue
        assert probe.gbk(bom + data) == want
