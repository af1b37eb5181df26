"""The record descriptions of the C++ sources (record_description<...>
tables), read as text: each record's field names in order and, for records
with variants, the names each variant has. Tests check their key lists and
the stubs against these rather than against a second copy."""

from __future__ import annotations

import re
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "src"

_BLOCK = re.compile(r"struct record_description<([\w:]+)>\s*\{(.*?)\n\};", re.S)
_FIELD = re.compile(r'PELQO_NAMED_FIELD\(\s*[\w:]+\s*,[^,]+,\s*"(\w+)"\s*,\s*(\w+)\s*\)'
                    r"|PELQO_FIELD\(\s*[\w:]+\s*,\s*(\w+)\s*,\s*(\w+)\s*\)")
_VARIANTS = re.compile(r"variants\{(.*?)\};", re.S)


def _mask(expr: str) -> int:
    """A field set written as terms like `0x1Fu | 0xFu << 5`."""
    value = 0
    for term in expr.split("|"):
        base, _, shift = term.partition("<<")
        value |= int(base.strip().rstrip("u"), 0) << int(shift.strip().rstrip("u") or "0", 0)
    return value


def _parse() -> dict[str, dict]:
    found: dict[str, dict] = {}
    for path in sorted(SRC.rglob("*.hpp")):
        code = re.sub(r"//[^\n]*", "", path.read_text(encoding="ascii"))
        for name, body in _BLOCK.findall(code):
            fields = [(m[0] or m[2], m[1] or m[3]) for m in _FIELD.findall(body)]
            entry = {"keys": [f for f, _ in fields], "kinds": [k for _, k in fields]}
            v = _VARIANTS.search(body)
            if v:
                masks = [_mask(e) for e in v.group(1).split(",") if e.strip()]
                entry["variants"] = [[k for i, k in enumerate(entry["keys"]) if m >> i & 1]
                                     for m in masks]
            found[name.split("::")[-1]] = entry
    return found


DESCRIPTIONS = _parse()


def keys(record: str) -> list[str]:
    """The field names of `record` (e.g. "bar_record") in output order."""
    return DESCRIPTIONS[record]["keys"]


def variants(record: str) -> list[list[str]]:
    return DESCRIPTIONS[record]["variants"]
