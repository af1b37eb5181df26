"""QuoteSimulator: a scripted fake quote server for testing code that uses
pelqo.ZelClient, offline and on the loopback interface only."""

from __future__ import annotations

import json
import os
import select
import subprocess
import sys
import time
import weakref
from collections.abc import Iterable

from pelqo.testing.actions import Close, Reply, Silent

SETUP_MODES = ("answer", "silent", "close")
_HOSTS = ("127.0.0.1", "::1")
_CONTROL_TIMEOUT = 30.0


class SimulatorError(RuntimeError):
    """The simulator process failed to start or to answer its control channel."""


class QuoteSimulator:
    """A fake quote server running in a child process, for use with ``with``.

    ``QuoteSimulator(host="127.0.0.1", setup="answer", dataset=False, life=None,
    universe=None, delay=0, fail=(), port=0, lag=0)`` listens on ``host``
    (``"127.0.0.1"`` or ``"::1"``) on ``port`` (0: a free one). Inside
    the ``with`` block, ``.host``, ``.port`` and ``.address`` tell where:
    ``client.connect(sim.address, sim.port)``.

    ``setup`` says how the three set-up packets that open every connection
    are answered: ``"answer"`` (a small canned frame each), ``"silent"``
    (never answered) or ``"close"`` (the connection is reset on the first
    one, so the client's next send fails). It may also be a sequence of three actions, one per set-up packet.

    The server frames every request by its header (10 bytes plus the u16 at
    offset 6), records every packet on every connection in arrival order, and
    answers each request after the set-up with the next action queued by
    :meth:`script`, first in first out across connections. With nothing
    queued it answers from the synthetic market of ``universe`` securities
    when that is given (``pelqo.testing.universe``; ``.securities`` lists
    them), from the built-in data set when ``dataset`` is true
    (``pelqo.testing.dataset``; with both, the data set answers what the
    universe does not: company information and report files), else with an
    empty body. An answer of theirs that no frame can carry (over 65,535
    bytes) is not sent: the server closes that connection, and the next
    control call (any method below, or the end of the ``with`` block) raises
    :class:`SimulatorError` saying why.

    ``lag`` (trading days, with ``universe``) serves the universe's market as
    it stood that many trading days before its last day: the bars after that
    day (and the week or month they end) are not there yet, so that a
    simulator without the lag shows the same market moved on by ``lag``
    days. Only bars lag; quotes, ticks and events do not.

    ``delay`` (milliseconds) is added before every answer, the set-up answers
    included, as a real network's round trip would be. One process serves
    every connection from one event loop: many clients at once cost no
    threads, and answers of the data sets are framed once and kept.

    ``fail`` lists securities ``(market, code)`` whose every request (after
    the set-up) is answered by closing the connection, as a server that
    breaks on one security would; a quotes request fails when it names any
    of them. :meth:`fail` replaces the list while the server runs.

    A fake connection lives until the client closes it; give ``life`` (in
    seconds) to have the server close each connection that long after it was
    accepted, so that a client bug cannot hang a test. The server process ends when the
    ``with`` block ends, when :meth:`stop` is called, or when the process that
    started it dies. It runs in another process because the client holds the
    interpreter lock while it waits on the network: a server thread in the
    same process would never get to answer.
    """

    def __init__(
        self, host: str = "127.0.0.1", setup="answer", dataset: bool = False, life: float | None = None,
        universe: int | None = None, delay: float = 0,
        fail: Iterable[tuple[int, str]] = (), port: int = 0, lag: int = 0,
    ) -> None:
        if host not in _HOSTS:
            raise ValueError(f"host must be one of {_HOSTS}, not {host!r}")
        if isinstance(setup, str):
            if setup not in SETUP_MODES:
                raise ValueError(f"setup must be one of {SETUP_MODES} or three actions, not {setup!r}")
            wire_setup = setup
        else:
            actions = list(setup)
            if len(actions) != 3:
                raise ValueError(f"setup needs one action per set-up packet (3), not {len(actions)}")
            wire_setup = [_to_wire(a) for a in actions]
        self.host = host
        self.setup = setup
        self.dataset = bool(dataset)
        # The port asked for (0: any free one) until start() tells the one taken.
        self.port: int = port
        if life is not None and not 0 < life <= 300:
            raise ValueError(f"life must be in (0, 300] seconds or None, not {life!r}")
        self.life = None if life is None else float(life)
        if not (isinstance(port, int) and 0 <= port <= 65535):
            raise ValueError(f"port must be in 0..65535, not {port!r}")
        failing = _securities(fail)
        if universe is not None and not (isinstance(universe, int) and 0 <= universe <= 200000):
            raise ValueError(f"universe must be a number of securities in 0..200000, not {universe!r}")
        if not 0 <= delay <= 60000:
            raise ValueError(f"delay must be in 0..60000 milliseconds, not {delay!r}")
        if not (isinstance(lag, int) and 0 <= lag < 4800) or lag and universe is None:
            raise ValueError(f"lag is 0 to 4799 trading days of a universe, not {lag!r}")
        self.universe = universe
        self.lag = lag
        self.delay = delay
        self._config = json.dumps(
            {"host": host, "setup": wire_setup, "dataset": self.dataset, "life": self.life,
             "universe": universe, "delay": float(delay), "fail": failing, "port": port,
             "lag": lag}
        )
        self._proc: subprocess.Popen | None = None
        self._buffer = b""
        self._finalizer = None

    @property
    def address(self) -> str:
        """The host as ``ZelClient.connect`` takes it: ``"127.0.0.1"`` or ``"[::1]"``."""
        return f"[{self.host}]" if ":" in self.host else self.host

    @property
    def securities(self) -> list[tuple[int, str]]:
        """(market, code) of every security of the universe, in index order
        (empty without a universe)."""
        from pelqo.testing.universe import securities

        return securities(self.universe or 0)

    # --- lifecycle ---------------------------------------------------------

    def start(self) -> "QuoteSimulator":
        """Start the server process and wait until it listens."""
        if self._proc is not None:
            raise SimulatorError("simulator already started")
        package_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
        # The child imports this very package: a `pelqo` folder in the working
        # directory (a source checkout) must not shadow it.
        env["PYTHONSAFEPATH"] = "1"
        self._proc = subprocess.Popen(
            [sys.executable, "-m", "pelqo.testing._server", self._config],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
            close_fds=True,
        )
        self._finalizer = weakref.finalize(self, _reap, self._proc)
        try:
            hello = self._receive()
        except SimulatorError:
            self.stop()
            raise
        if "error" in hello:
            self.stop()
            raise SimulatorError(f"simulator failed to start: {hello['error']}")
        self.port = hello["port"]
        return self

    def stop(self) -> None:
        """Stop the server process; every fake connection ends with it."""
        if self._finalizer is not None:
            self._finalizer()
        self._proc = None

    def __enter__(self) -> "QuoteSimulator":
        return self.start()

    def __exit__(self, exc_type, exc, tb) -> None:
        try:
            # An answer the server refused fails the block that caused it,
            # unless the block is failing already.
            if exc_type is None and self._proc is not None:
                self._call({"op": "faults"})
        finally:
            self.stop()

    # --- script and records ------------------------------------------------

    def script(self, *actions: Reply | Silent | Close) -> None:
        """Queue actions that answer the next request packets (after the
        set-up), one action per packet, in order, across connections."""
        self._call({"op": "script", "actions": [_to_wire(a) for a in actions]})

    def fail(self, securities: Iterable[tuple[int, str]]) -> None:
        """Fail every later request for these securities (replacing the list
        given before); an empty list ends the failures."""
        self._call({"op": "fail", "securities": _securities(securities)})

    def requests(self) -> list[bytes]:
        """Every packet received so far, set-up packets included, in order."""
        return [bytes.fromhex(p) for _, p in self._call({"op": "requests"})["packets"]]

    def request_packets(self) -> list[bytes]:
        """The packets received so far without the set-up packets (the first
        three of each connection)."""
        return [bytes.fromhex(p) for setup, p in self._call({"op": "requests"})["packets"] if not setup]

    def clear(self) -> None:
        """Forget the recorded packets and the queued actions."""
        self._call({"op": "clear"})

    def wait_connections(self, count: int, timeout: float = 5.0) -> int:
        """Wait up to ``timeout`` seconds until exactly ``count`` fake
        connections are open (a client's close reaches the server a moment
        after the client call returns); return the number open then."""
        return self._call({"op": "wait_connections", "count": count, "timeout": timeout},
                          timeout + _CONTROL_TIMEOUT)["open"]

    # --- control channel ---------------------------------------------------

    def _call(self, command: dict, timeout: float = _CONTROL_TIMEOUT) -> dict:
        if self._proc is None:
            raise SimulatorError("simulator is not running; use it in a with block")
        try:
            self._proc.stdin.write(json.dumps(command).encode() + b"\n")
            self._proc.stdin.flush()
        except OSError as exc:
            raise SimulatorError(f"simulator process is gone: {exc}") from None
        reply = self._receive(timeout)
        if "error" in reply:
            raise SimulatorError(reply["error"])
        if reply.get("faults"):
            raise SimulatorError("; ".join(reply["faults"]))
        return reply

    def _receive(self, timeout: float = _CONTROL_TIMEOUT) -> dict:
        fd = self._proc.stdout.fileno()
        end = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = end - time.monotonic()
            if left <= 0:
                raise SimulatorError("simulator process did not answer in time")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    raise SimulatorError(f"simulator process ended (exit code {self._proc.poll()})")
                self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return json.loads(line)


def _securities(items) -> list[list]:
    out = []
    for market, code in items:
        if not isinstance(market, int) or not isinstance(code, str):
            raise TypeError("a security is a (market: int, code: str) pair")
        # A request carries six bytes of code: a longer one would match another.
        if len(code.encode("utf-8")) > 6:
            raise ValueError(f"code {code!r} is longer than six bytes")
        out.append([market, code])
    return out


def _to_wire(action) -> dict:
    if not isinstance(action, (Reply, Silent, Close)):
        raise TypeError(f"an action is a Reply, Silent or Close, not {type(action).__name__}")
    return action.to_wire()


def _reap(proc: subprocess.Popen) -> None:
    # Closing stdin asks the child to exit; kill it if it does not.
    try:
        proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()
