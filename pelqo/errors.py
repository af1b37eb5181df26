"""The exception classes of the package, in one place.

    try:
        table = pelqo.download_bars(servers, securities, "1d")
    except pelqo.DownloadError as e:
        table, lost = e.table, e.failures

The modules that raise them name them too (``pelqo.pool.DownloadError`` is
this ``DownloadError``), and ``pelqo`` exports the ones a caller catches.
The simulator of ``pelqo.testing``, which imports nothing of the product,
keeps its own.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from pelqo._bulk import PanicException

if TYPE_CHECKING:
    from pelqo.pool import Failure
    from pelqo.store import SyncReport
    from pelqo.table import Table

__all__ = [
    "PanicException",
    "DownloadError",
    "StoreError",
    "SyncError",
    "ExportError",
    "OutputError",
    "Terminated",
    "CommandError",
]

# PanicException is the native core's class (one per process, made by
# pelqo._core, named by pelqo._bulk): an internal fault, derived from
# BaseException so that ``except Exception`` does not swallow it.


class DownloadError(Exception):
    """Some securities did not arrive after every retry.

    ``.table`` holds what did arrive (every security that came whole) and
    ``.failures`` lists the others, in the order they were asked for.
    """

    def __init__(self, message: str, table: Table, failures: list[Failure]) -> None:
        super().__init__(message)
        self.table = table
        self.failures = failures

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (str(self), self.table, self.failures))


class StoreError(Exception):
    """A store's file is missing, damaged or not what its manifest says; the
    message names the file."""


class SyncError(Exception):
    """Some securities did not arrive; ``.report`` holds what the sync did
    (everything else is committed)."""

    def __init__(self, message: str, report: SyncReport) -> None:
        super().__init__(message)
        self.report = report
        self.failures = report.failures

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (str(self), self.report))


class ExportError(Exception):
    """A result that cannot be written as asked; the message is one line."""


class OutputError(Exception):
    """The output cannot go where it was asked to; the message names the target."""


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived while a file was written; the temporary is
    gone when this propagates."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class CommandError(Exception):
    """A failure of the `pelqo` command to report in one line, without a
    traceback."""
