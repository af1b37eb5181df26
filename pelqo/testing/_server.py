"""The fake quote server, run as a child process by QuoteSimulator.

    python -m pelqo.testing._server '{"host": "127.0.0.1", "setup": "answer", ...}'

The parent talks to it in JSON lines: the child's first line on stdout is
{"port": N} (or {"error": text}); after that every line the parent writes
on stdin gets exactly one line back. The child exits when its stdin ends, so
it never outlives the parent. It runs in its own process because the client
keeps the interpreter lock while it waits on the network.

All connections are served by one asyncio loop: a connection is a protocol
object that frames packets as they arrive and answers them one at a time,
in order, with timers for delays and pieces, so a thousand connections cost
no threads. Answers from the data set or the universe are framed once and
kept (by packet) in a cache of bounded size; a repeated request costs a
dictionary look-up and a write.
"""

from __future__ import annotations

import asyncio
import collections
import importlib
import json
import os
import signal
import socket
import struct
import sys
import threading
import traceback

from pelqo.testing.actions import Reply, body_frame

_PIECE_PAUSE = 0.005
SETUP_PACKETS = 3
_CACHE_BYTES = 256 << 20

# Small answers to the three set-up packets; the third is compressed, the way
# servers send their set-up information.
_SETUP_ANSWERS = [
    Reply(b"\x01", header=bytes.fromhex("b1cb74000c0218930001000d")).to_wire(),
    Reply(b"\x02\x00", header=bytes.fromhex("b1cb74000c0218940001000d")).to_wire(),
    Reply(b"pelqo simulator set-up answer " * 4, compress=True,
          header=bytes.fromhex("b1cb74000c031899000100db")).to_wire(),
]


class FrameCache:
    """Frames by request packet, the least recently used dropped first once
    the frames held pass a byte budget."""

    def __init__(self, budget: int = _CACHE_BYTES) -> None:
        self.budget = budget
        self.held = 0
        self.frames: collections.OrderedDict[bytes, bytes] = collections.OrderedDict()

    def get(self, packet: bytes) -> bytes | None:
        frame = self.frames.get(packet)
        if frame is not None:
            self.frames.move_to_end(packet)
        return frame

    def put(self, packet: bytes, frame: bytes) -> None:
        self.frames[packet] = frame
        self.held += len(frame) + len(packet)
        while self.held > self.budget and self.frames:
            old, dropped = self.frames.popitem(last=False)
            self.held -= len(old) + len(dropped)


class Server:
    def __init__(self, loop: asyncio.AbstractEventLoop, config: dict) -> None:
        self.loop = loop
        self.setup = config["setup"]
        life = config.get("life")
        self.life = None if life is None else float(life)
        self.delay = float(config.get("delay", 0.0)) / 1000.0
        self.records: list[tuple[bool, bytes]] = []
        # Answers the server could not give, reported on the next control call.
        self.faults: list[str] = []
        self.actions: collections.deque = collections.deque()
        self.open = 0
        self.changed = asyncio.Event()
        self.sources = []
        universe = config.get("universe")
        if universe is not None:
            from pelqo.testing.universe import Universe, warm

            warm()
            self.sources.append(Universe(int(universe), int(config.get("lag", 0))).answer)
        if config.get("dataset"):
            self.sources.append(importlib.import_module("pelqo.testing.dataset").answer)
        self.failing: set[tuple[int, bytes]] = set()
        self.set_failing(config.get("fail", ()))
        self.cache = FrameCache()
        host = config["host"]
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, int(config.get("port", 0))))
        self.listener.listen(1024)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]

    async def start(self) -> None:
        await self.loop.create_server(lambda: Connection(self), sock=self.listener)

    def count(self, delta: int) -> None:
        self.open += delta
        self.changed.set()

    # --- answers -----------------------------------------------------------

    def setup_action(self, index: int) -> dict:
        if self.setup == "answer":
            return _SETUP_ANSWERS[index]
        if self.setup == "silent":
            return {"kind": "silent"}
        if self.setup == "close":
            return {"kind": "reset"}
        return self.setup[index]

    def set_failing(self, items) -> None:
        self.failing = {(market, code.encode("utf-8")[:6].ljust(6, b"\0")) for market, code in items}

    def names_failing(self, packet: bytes) -> bool:
        """Whether the request names a failing security: the code field of a
        bars, ticks, events or finance request, or any entry of a quotes
        request."""
        if len(packet) < 12:
            return False
        (command,) = struct.unpack_from("<H", packet, 10)
        if command in (0x052D, 0x0FC5) and len(packet) >= 20:
            return (struct.unpack_from("<H", packet, 12)[0], packet[14:20]) in self.failing
        if command in (0x000F, 0x0010) and len(packet) >= 21:
            return (packet[14], packet[15:21]) in self.failing
        if command == 0x053E and len(packet) >= 22:
            return any((packet[at], packet[at + 1:at + 7]) in self.failing
                       for at in range(22, len(packet) - 6, 7))
        return False

    def next_action(self, packet: bytes) -> dict:
        if self.actions:
            return self.actions.popleft()
        if self.failing and self.names_failing(packet):
            return {"kind": "close"}
        frame = self.answer_frame(packet)
        if frame is None:
            return {"kind": "close"}
        return {"kind": "reply", "frame": frame}

    def answer_frame(self, packet: bytes) -> bytes | None:
        """The frame that answers `packet`, or None when the answer cannot be
        given (a fault is recorded)."""
        frame = self.cache.get(packet)
        if frame is not None:
            return frame
        body = b""
        for source in self.sources:
            try:
                found = source(packet)
            except Exception as exc:
                traceback.print_exc()
                return self.refuse(packet, f"the data set failed: {type(exc).__name__}: {exc}")
            if found is not None:
                body = bytes(found)
                break
        try:
            frame = body_frame(body)
        except ValueError:
            return self.refuse(
                packet,
                f"the data set's answer is {len(body):,} bytes, more than the 65,535 "
                "one response frame can carry",
            )
        self.cache.put(packet, frame)
        return frame

    def refuse(self, packet: bytes, why: str) -> None:
        # No frame rather than a wrong one: the client's call fails, and the
        # test learns why from its next control call.
        command = struct.unpack_from("<H", packet, 10)[0] if len(packet) >= 12 else None
        what = f"command 0x{command:04X}" if command is not None else "a short packet"
        self.faults.append(f"request {what} not answered, connection closed: {why}")
        return None

    # --- control channel ---------------------------------------------------

    async def handle(self, command: dict) -> dict:
        reply = await self.handle_op(command)
        if self.faults:
            reply["faults"], self.faults = self.faults, []
        return reply

    async def handle_op(self, command: dict) -> dict:
        op = command["op"]
        if op == "script":
            self.actions.extend(command["actions"])
            return {"ok": True}
        if op == "fail":
            self.set_failing(command["securities"])
            return {"ok": True}
        if op == "faults":
            return {"ok": True}
        if op == "requests":
            return {"packets": [[setup, p.hex()] for setup, p in self.records]}
        if op == "clear":
            self.records.clear()
            self.actions.clear()
            return {"ok": True}
        if op == "wait_connections":
            end = self.loop.time() + command["timeout"]
            while self.open != command["count"]:
                left = end - self.loop.time()
                if left <= 0:
                    break
                self.changed.clear()
                try:
                    await asyncio.wait_for(self.changed.wait(), left)
                except asyncio.TimeoutError:
                    break
            return {"open": self.open}
        return {"error": f"unknown operation {op!r}"}


class Connection(asyncio.Protocol):
    """One client connection: packets framed by their header (10 bytes plus
    the u16 at offset 6), recorded, and answered one at a time in order."""

    def __init__(self, server: Server) -> None:
        self.server = server
        self.transport: asyncio.Transport | None = None
        self.buffer = bytearray()
        self.index = 0
        self.busy = False
        self.closed = False
        self.timers: list[asyncio.TimerHandle] = []

    def connection_made(self, transport) -> None:
        self.transport = transport
        sock = transport.get_extra_info("socket")
        if sock is not None:
            # Small writes go out at once, so pieces arrive as pieces.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.server.count(+1)
        if self.server.life is not None:
            self.timers.append(self.server.loop.call_later(self.server.life, self.close))

    def data_received(self, data: bytes) -> None:
        self.buffer += data
        self.next_packet()

    def eof_received(self) -> bool:
        return False  # the transport closes itself

    def connection_lost(self, exc) -> None:
        if self.buffer:
            # A packet cut short by the client's close, recorded as far as it came.
            self.server.records.append((self.index < SETUP_PACKETS, bytes(self.buffer)))
            self.buffer.clear()
        if not self.closed:
            self.closed = True
            self.server.count(-1)
        for timer in self.timers:
            timer.cancel()

    def close(self) -> None:
        # A plain close: the client sees an orderly end of stream, and any
        # packet it sends afterwards is refused with a reset.
        if self.transport is not None and not self.transport.is_closing():
            self.transport.close()

    def reset(self) -> None:
        # An abortive close: the client's next read fails at once and its
        # next write is refused, with no window in which a late reset lets
        # a write through.
        if self.transport is not None and not self.transport.is_closing():
            sock = self.transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.transport.abort()

    def next_packet(self) -> None:
        while not self.busy and not self.closed and len(self.buffer) >= 8:
            (length,) = struct.unpack_from("<H", self.buffer, 6)
            size = 10 + length
            if len(self.buffer) < size:
                return
            packet = bytes(self.buffer[:size])
            del self.buffer[:size]
            is_setup = self.index < SETUP_PACKETS
            self.server.records.append((is_setup, packet))
            server = self.server
            action = server.setup_action(self.index) if is_setup else server.next_action(packet)
            self.index += 1
            self.perform(action)

    def perform(self, action: dict) -> None:
        kind = action["kind"]
        if kind == "close":
            self.close()
            return
        if kind == "reset":
            self.reset()
            return
        if kind == "silent":
            return
        frame = action["frame"]
        if isinstance(frame, str):
            frame = bytes.fromhex(frame)
        delay = self.server.delay + action.get("delay", 0.0)
        pieces = action.get("pieces") or len(frame) or 1
        pause = action.get("pause", _PIECE_PAUSE)
        then_close = action.get("close", False)
        self.busy = True
        if delay:
            self.later(delay, self.send, frame, pieces, pause, then_close)
        else:
            self.send(frame, pieces, pause, then_close)

    def later(self, delay: float, callback, *args) -> None:
        self.timers = [t for t in self.timers if not t.cancelled()]
        self.timers.append(self.server.loop.call_later(delay, callback, *args))

    def send(self, frame: bytes, step: int, pause: float, then_close: bool) -> None:
        if self.closed or self.transport is None or self.transport.is_closing():
            return
        self.transport.write(frame[:step])
        rest = frame[step:]
        if rest:
            self.later(pause, self.send, rest, step, pause, then_close)
            return
        self.busy = False
        if then_close:
            self.close()
            return
        self.next_packet()


def main() -> None:
    # Ctrl-C belongs to the parent; the child ends with its stdin.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # The control channel owns the real stdout; anything else that prints
    # (a data set module, say) goes to stderr instead of corrupting it.
    control = os.fdopen(os.dup(1), "w", buffering=1, encoding="utf-8")
    os.dup2(2, 1)
    sys.stdout = sys.stderr

    def send(message: dict) -> None:
        control.write(json.dumps(message) + "\n")
        control.flush()

    config = json.loads(sys.argv[1])
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        server = Server(loop, config)
        loop.run_until_complete(server.start())
    except Exception as exc:  # reported to the parent, which raises it
        send({"error": f"{type(exc).__name__}: {exc}"})
        return

    def control_channel() -> None:
        for line in sys.stdin:
            try:
                future = asyncio.run_coroutine_threadsafe(server.handle(json.loads(line)), loop)
                reply = future.result()
            except Exception as exc:
                reply = {"error": f"{type(exc).__name__}: {exc}"}
            send(reply)
        # Parent gone or done: end at once, whatever connections are still open.
        os._exit(0)

    send({"port": server.port})
    threading.Thread(target=control_channel, daemon=True).start()
    loop.run_forever()


if __name__ == "__main__":
    main()
