"""StalledListener: a loopback address that never completes a TCP connect."""

from __future__ import annotations

import socket

_HOSTS = ("127.0.0.1", "::1")


class StalledListener:
    """A loopback listener whose accept queue is full, for use with ``with``.

    The socket listens with a backlog of 0 and is never accepted from; the
    listener fills its queue with connects of its own. The kernel then drops
    the SYN of every further connect, so a client's connect to ``.address`` /
    ``.port`` hangs until the client's own time limit. Nothing runs in the
    background: the kernel does all of it, so this works in the test process
    even while the client holds the interpreter lock.
    """

    def __init__(self, host: str = "127.0.0.1") -> None:
        if host not in _HOSTS:
            raise ValueError(f"host must be one of {_HOSTS}, not {host!r}")
        self.host = host
        self.port: int | None = None
        self._sockets: list[socket.socket] = []

    @property
    def address(self) -> str:
        """The host as ``ZelClient.connect`` takes it: ``"127.0.0.1"`` or ``"[::1]"``."""
        return f"[{self.host}]" if ":" in self.host else self.host

    def __enter__(self) -> "StalledListener":
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        self._sockets.append(listener)
        listener.bind((self.host, 0))
        listener.listen(0)
        self.port = listener.getsockname()[1]
        # A backlog of 0 still admits one connection; two fill it for sure.
        for _ in range(2):
            filler = socket.socket(family, socket.SOCK_STREAM)
            self._sockets.append(filler)
            filler.setblocking(False)
            filler.connect_ex((self.host, self.port))
        return self

    def __exit__(self, *exc_info) -> None:
        for sock in reversed(self._sockets):
            sock.close()
        self._sockets.clear()
