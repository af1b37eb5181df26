"""Reads the LeakSanitizer reports of a sanitized test run and prints the
leaks of memory that the extension took from malloc or new itself.

Every process of the run (the interpreter, simulator children, compilers a
test starts) writes its report to its own file. The interpreter never frees
its own allocations at exit and the tools it starts leak as they please, so
only a leak whose stack runs through the extension counts, and only when it
was not allocated by the interpreter on the extension's behalf (objects are
counted by tests/test_leaks.py instead).

    python tools/lsan_report.py SOURCE_ROOT REPORT_FILE...   (exit 1 if any leak counts)
"""

import os
import re
import sys

FRAME = re.compile(r"^\s+#\d+ 0x[0-9a-f]+ in (\S+)(.*)$")
EXTENSION = "_core.cpython"


def leaks(text):
    """(header, frames) of each leak block; frames are (function, rest)."""
    blocks = []
    block = None
    for line in text.splitlines():
        if re.match(r"^(Direct|Indirect) leak of", line):
            block = (line, [])
            blocks.append(block)
        elif block is not None:
            m = FRAME.match(line)
            if m:
                block[1].append((m.group(1), m.group(2)))
            elif not line.strip():
                block = None
    return blocks


def counts(frames, sources):
    """True for memory the extension allocated itself."""
    for function, rest in frames[1:]:  # frame 0 is the allocator interceptor
        if EXTENSION in rest or sources in rest:
            return True
        if function.startswith(("Py", "_Py")):
            return False  # an interpreter allocation made on someone's behalf
    return False


def main(root, paths):
    sources = os.path.realpath(root) + "/src/"
    found = 0
    for path in paths:
        with open(path, errors="replace") as f:
            text = f.read()
        for header, frames in leaks(text):
            if counts(frames, sources):
                found += 1
                print(f"{path}: {header}")
                for function, rest in frames[:12]:
                    print(f"    {function}{rest}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
