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

from concurrent.futures import ThreadPoolExecutor

from pelqo.errors import StoreError
from pelqo.store._files import fsync_path

MANIFEST = "pelqo-store.json"
LOCK = "pelqo-store.lock"
FORMAT = "pelqo-store"
VERSION = 1


def empty() -> dict[str, Any]:
    return {"format": FORMAT, "version": VERSION, "generation": 0, "bars": {}, "xdxr": None}


class Snapshot:
    """A manifest as read, with what identifies the file it came from."""

    def __init__(self, data: dict[str, Any], stamp: tuple[int, ...]) -> None:
        self.data = data
        self.stamp = stamp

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


def read(root: str) -> Snapshot | None:
    """The current manifest, or None when the folder has none."""
    path = os.path.join(root, MANIFEST)
    try:
        with open(path, "rb") as f:
            stamp = stamp_of(os.fstat(f.fileno()))
            raw = f.read()
    except FileNotFoundError:
        return None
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
    return Snapshot(data, stamp)


_syncs: ThreadPoolExecutor | None = None


def _sync_all(paths: list[str]) -> None:
    """Syncs the paths at once: one wait for the disk rather than one each."""
    global _syncs
    if len(paths) == 1:
        fsync_path(paths[0])
        return
    if _syncs is None:
        _syncs = ThreadPoolExecutor(4, thread_name_prefix="pelqo-store-sync")
    list(_syncs.map(fsync_path, paths))


def commit(root: str, data: dict[str, Any], written: list[str], durable: bool) -> Snapshot:
    """Replaces the manifest by `data`, which lists the files `written` (paths
    under `root`) for the first time, and returns it as read; the caller
    holds the lock."""
    path = os.path.join(root, MANIFEST)
    temporary = f"{path}.{os.getpid()}.tmp"
    with open(temporary, "wb") as f:
        f.write(json.dumps(data, separators=(",", ":")).encode())
    if durable:
        folders = {os.path.dirname(os.path.join(root, w)) for w in written}
        _sync_all([os.path.join(root, w) for w in written] + sorted(folders) + [temporary])
    os.replace(temporary, path)
    if durable:
        fsync_path(root)
    # The lock keeps other writers out, so the file renamed is the one there.
    return Snapshot(data, stamp_of(os.stat(path)))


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
