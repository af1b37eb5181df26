"""Where the command line's output goes: standard output ("-" or
/dev/stdout), a device or pipe written into as it is, or a regular file
that appears whole or not at all. A symbolic link, a read-only file and
anything else are never replaced."""

from __future__ import annotations

import os
import signal
import stat
import tempfile
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager, nullcontext
from typing import IO, Any

from pelqo.errors import OutputError as OutputError, Terminated as Terminated

STDOUT_NAMES = ("-", "/dev/stdout")


def is_stdout(output: str | None) -> bool:
    return output is None or output in STDOUT_NAMES


def is_device_or_pipe(path: str) -> bool:
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)


def write_output(path: str, fill: Callable[[IO[Any]], None], binary: bool) -> None:
    """Writes through fill(f) to the file at path, by the rules above."""
    target = _target_mode(path)
    try:
        if target is None or stat.S_ISREG(target):
            _replace(path, fill, binary)
        else:
            with _open(path, "wb" if binary else "w") as f:
                fill(f)
    except OSError as exc:
        raise OutputError(f"cannot write {path}: {exc.strerror or exc}") from None


def _target_mode(path: str) -> int | None:
    """The mode of what path names (None: nothing yet); OutputError for what
    is never replaced."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise OutputError(f"cannot write {path}: {exc.strerror or exc}") from None
    if stat.S_ISLNK(mode):
        try:
            mode = os.stat(path).st_mode
        except OSError:
            mode = 0
        # A link to a device or a pipe is written into; any other link stays.
        if not (stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)):
            raise OutputError(f"{path} is a symbolic link: not replaced (give the file it "
                              "points to)")
    if stat.S_ISREG(mode):
        if not mode & 0o222:
            raise OutputError(f"{path} is read-only: not replaced")
        return mode
    if stat.S_ISCHR(mode) or stat.S_ISFIFO(mode):
        return mode
    raise OutputError(f"{path} is not a regular file: not replaced")


def _open(path: str, how: str) -> IO[Any]:
    if "b" in how:
        return open(path, how)
    # CSV and JSON as UTF-8 with "\n" line ends on every platform.
    return open(path, how, encoding="utf-8", newline="")


def _fdopen(fd: int, binary: bool) -> IO[Any]:
    if binary:
        return os.fdopen(fd, "wb")
    return os.fdopen(fd, "w", encoding="utf-8", newline="")


def _replace(path: str, fill: Callable[[IO[Any]], None], binary: bool) -> None:
    folder = os.path.dirname(os.path.abspath(path))
    with _signals_end_the_write() as held:
        temporary = None
        try:
            # A handler that raised between the file's creation and the
            # name's assignment would leave the file behind: signals wait
            # until the name is known.
            with held:
                fd, temporary = tempfile.mkstemp(dir=folder, prefix=".pelqo-", suffix=".part")
            with _fdopen(fd, binary) as f:
                fill(f)
            os.chmod(temporary, 0o666 & ~_umask())
            os.replace(temporary, path)
        except BaseException:
            if temporary is not None:
                with held:  # a second Ctrl-C does not keep the file
                    try:
                        os.unlink(temporary)
                    except OSError:
                        pass
            raise


class _Held:
    """While entered, the handlers installed by _signals_end_the_write
    only note their signal; leaving runs the noted ones, so what they raise
    comes out of the `with`.

    A signal mask cannot do this: it holds a signal back from the calling
    thread only, and a process-directed signal then goes to any other
    thread (pyarrow's, the pool's), whose handler is still run by the main
    thread at its next bytecode, wherever that is."""

    def __init__(self) -> None:
        self.depth = 0
        self.noted: list[tuple[Callable[[int, Any], Any], int, Any]] = []

    def __enter__(self) -> None:
        self.depth += 1

    def __exit__(self, *exc: object) -> None:
        self.depth -= 1
        if self.depth == 0:
            self.run_noted()

    def run_noted(self) -> None:
        while self.noted:
            handler, signum, frame = self.noted.pop(0)
            handler(signum, frame)

    def wrap(self, handler: Callable[[int, Any], Any]) -> Callable[[int, Any], Any]:
        def held_or_run(signum: int, frame: Any) -> Any:
            if self.depth:
                self.noted.append((handler, signum, frame))
                return None
            return handler(signum, frame)

        return held_or_run


@contextmanager
def _signals_end_the_write() -> Iterator[Any]:
    """SIGTERM and SIGHUP raise Terminated inside the write, as SIGINT raises
    KeyboardInterrupt, so that the temporary is removed; a signal that is
    ignored (nohup) stays ignored. Gives a _Held for the steps that a
    handler must not interrupt."""
    if threading.current_thread() is not threading.main_thread():
        # Python's handlers run in the main thread only: none interrupts this one.
        yield nullcontext()
        return

    def end(signum: int, frame: object) -> None:
        raise Terminated(signum)

    held = _Held()
    kept: dict[int, Any] = {}
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signum = int(sig)
        previous = signal.getsignal(signum)
        if previous is signal.SIG_DFL and sig != signal.SIGINT:
            handler: Any = end
        elif callable(previous):
            handler = previous  # Ctrl-C's KeyboardInterrupt, a caller's own handler
        else:
            continue
        kept[signum] = previous
        signal.signal(signum, held.wrap(handler))
    try:
        yield held
    finally:
        # Putting a handler back first runs those of signals already come:
        # they are noted and run once all are back.
        with held:
            for signum, previous in kept.items():
                signal.signal(signum, previous)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
