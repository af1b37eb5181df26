"""Reads the sanitizer reports of a sanitized test run and prints what fails
it: leaks of memory that the extension took from malloc or new itself, and
any sanitizer error (a leak check that died included).

Every test process (each worker of the run, or the one process) writes its
reports to its own file in the report folder, `asan.<pid>` or `ubsan.<pid>`;
the processes the tests start report on their stderr, to the tests. The
interpreter never frees its own allocations at exit, so only a leak whose
stack runs through the extension counts, and only when it was not allocated
by the interpreter on the extension's behalf (objects are counted by
tests/test_leaks.py instead).

    python tools/lsan_report.py SOURCE_ROOT REPORT_FOLDER   (exit 1 if anything fails the run)
"""

import os
import re
import sys

FRAME = re.compile(r"^\s+#\d+ 0x[0-9a-f]+ in (\S+)(.*)$")
EXTENSION = re.compile(r"/_(core|bulk)\.cpython")
# Lines that only a failed process writes: a halt of ASan or UBSan, or a leak
# check that died (its tracer crashing, say).
ERRORS = re.compile(r"ERROR: AddressSanitizer|runtime error:|LeakSanitizer has encountered"
                    r"|Tracer caught signal")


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
        if EXTENSION.search(rest) or sources in rest:
            return True
        if function.startswith(("Py", "_Py")):
            return False  # an interpreter allocation made on someone's behalf
    return False


def problems(root, folder):
    """The lines that fail the run, one finding each."""
    sources = os.path.realpath(root) + "/src/"
    found = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        with open(path, errors="replace") as f:
            text = f.read()
        lines = text.splitlines()
        first = next((i for i, line in enumerate(lines) if ERRORS.search(line)), None)
        if first is not None:
            found.append(f"{path}:\n" + "\n".join(lines[first:first + 40]))
        for header, frames in leaks(text):
            if counts(frames, sources):
                found.append(f"{path}: {header}\n" +
                             "\n".join(f"    {function}{rest}" for function, rest in frames[:12]))
    return found


def main(root, folder):
    found = problems(root, folder)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
