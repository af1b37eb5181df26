"""Generations: the manifest that lists a store's files, replaced whole on
every commit, and the lock that lets one writer at a time commit.

A generation is the set of files one manifest lists. A commit writes its new
files first, then the manifest under a temporary name, syncs them all to
disk with their folders, renames the manifest over the old one and syncs
the store's folder: a process killed at any moment (or a machine that loses
power) leaves the old manifest or the new one, and every file either lists.
A store opened with ``durable=False`` skips the syncs: still whole after a
killed process (the system's cache outlives it), not after a power loss.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
from collections.abc import Iterator
from typing import Any

from concurrent.futures import Future, ThreadPoolExecutor

from pelqo.errors import StoreError
from pelqo.store._files import fsync_path

MANIFEST = "pelqo-store.json"
LOCK = "pelqo-store.lock"

FORMAT = "pelqo-store"
VERSION = 1


def is_temporary(name: str) -> bool:
    """A manifest a writer was writing when it died (`commit` names them)."""
    pid = name[len(MANIFEST) + 1:-len(".tmp")]
    return name.startswith(MANIFEST + ".") and name.endswith(".tmp") and pid.isdigit()


def empty() -> dict[str, Any]:
    return {"format": FORMAT, "version": VERSION, "generation": 0, "bars": {}, "xdxr": None}


class Snapshot:
    """A manifest as read, with what identifies the file it came from and
    its text."""

    def __init__(self, data: dict[str, Any], stamp: tuple[int, ...], raw: bytes) -> None:
        self.data = data
        self.stamp = stamp
        self.raw = raw

    @property
    def generation(self) -> int:
        return int(self.data["generation"])

    def files(self, interval: str) -> list[dict[str, Any]]:
        return list(self.data["bars"].get(interval, []))


def stamp_of(st: os.stat_result) -> tuple[int, ...]:
    return (st.st_ino, st.st_dev, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def manifest_stamp(root: str) -> tuple[int, ...] | None:
    try:
        return stamp_of(os.stat(os.path.join(root, MANIFEST)))
    except FileNotFoundError:
        return None


def read(root: str, known: Snapshot | None = None) -> Snapshot | None:
    """The current manifest, or None when the folder has none. Text equal to
    the `known` snapshot's is that snapshot again, not parsed anew (a
    writer's next commit reads the manifest its last one wrote)."""
    path = os.path.join(root, MANIFEST)
    try:
        with open(path, "rb") as f:
            stamp = stamp_of(os.fstat(f.fileno()))
            raw = f.read()
    except FileNotFoundError:
        return None
    if known is not None and raw == known.raw:
        return Snapshot(known.data, stamp, raw)
    try:
        data = json.loads(raw)
        if data.get("format") != FORMAT:
            raise ValueError("not a store manifest")
        if data.get("version") != VERSION:
            raise StoreError(f"store manifest {path} is of version {data.get('version')}; this "
                             f"pelqo reads version {VERSION}")
        int(data["generation"])
        data["bars"].items()
    except (ValueError, KeyError, TypeError, AttributeError) as e:
        raise StoreError(f"damaged store manifest {path}: {e}") from None
    return Snapshot(data, stamp, raw)


_helpers: ThreadPoolExecutor | None = None


def _threads() -> ThreadPoolExecutor:
    """The threads that sync files at once and close what a commit let go."""
    global _helpers
    if _helpers is None:
        _helpers = ThreadPoolExecutor(4, thread_name_prefix="pelqo-store")
    return _helpers


def _forget_threads() -> None:
    # A forked child has none of its parent's threads: it starts its own.
    global _helpers
    _helpers = None


os.register_at_fork(after_in_child=_forget_threads)


class Syncs:
    """The syncs to disk of a commit's files, each started as soon as the
    file is written, so that the disk works while the commit goes on; none
    when the store is not durable."""

    def __init__(self, durable: bool) -> None:
        self.durable = durable
        self._pending: dict[str, Future[None]] = {}

    def start(self, path: str) -> None:
        """Starts syncing a file and the folder that lists it."""
        if self.durable:
            for p in (path, os.path.dirname(path)):
                if p not in self._pending:
                    self._pending[p] = _threads().submit(fsync_path, p)

    def wait(self) -> None:
        for future in self._pending.values():
            future.result()


def commit(root: str, data: dict[str, Any], written: list[str], syncs: Syncs) -> Snapshot:
    """Replaces the manifest by `data`, which lists the files `written` (paths
    under `root`) for the first time, and returns it as written; the caller
    holds the lock. The files are on disk before the rename (`syncs` has
    started some of them), the rename after it."""
    path = os.path.join(root, MANIFEST)
    temporary = f"{path}.{os.getpid()}.tmp"
    for w in written:
        syncs.start(os.path.join(root, w))
    raw = json.dumps(data, separators=(",", ":")).encode()
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        if not syncs.durable:
            # Space given before the write: renaming a file whose blocks are
            # not yet placed over another makes the system write it out
            # first, which took most of an unsynced commit.
            with contextlib.suppress(OSError):
                os.posix_fallocate(fd, 0, len(raw))
        view = memoryview(raw)
        while view:
            view = view[os.write(fd, view):]
        if syncs.durable:
            os.fsync(fd)
    finally:
        os.close(fd)
    syncs.wait()
    try:
        # Held open past the rename and closed by a helper thread: freeing
        # the old manifest's blocks may wait on the disk (a discard), and
        # the rename would free them as it replaces the last name.
        old = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        old = None
    try:
        os.replace(temporary, path)
    finally:
        if old is not None:
            _threads().submit(os.close, old)
    if syncs.durable:
        fsync_path(root)
    # The lock keeps other writers out, so the file renamed is the one there.
    return Snapshot(data, stamp_of(os.stat(path)), raw)


@contextlib.contextmanager
def writer_lock(root: str) -> Iterator[None]:
    """Holds the store's writer lock; a second writer waits here until the
    first lets go (or its process ends)."""
    fd = os.open(os.path.join(root, LOCK), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)
