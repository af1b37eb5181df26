"""The fake quote server, run as a child process by QuoteSimulator.

    python -m pelqo.testing._server '{"host": "127.0.0.1", "setup": "answer", "dataset": false}'

The parent talks to it in JSON lines: the child's first line on stdout is
{"port": N} (or {"error": text}); after that every line the parent writes
on stdin gets exactly one line back. The child exits when its stdin ends, so
it never outlives the parent. It runs in its own process because the client
keeps the interpreter lock while it waits on the network.
"""

from __future__ import annotations

import collections
import importlib
import json
import math
import os
import signal
import socket
import struct
import sys
import threading
import time
import traceback

from pelqo.testing.actions import Reply, body_frame

_PIECE_PAUSE = 0.005
SETUP_PACKETS = 3

# Small answers to the three set-up packets; the third is compressed, the way
# servers send their set-up information.
_SETUP_ANSWERS = [
    Reply(b"\x01", header=bytes.fromhex("b1cb74000c0218930001000d")).to_wire(),
    Reply(b"\x02\x00", header=bytes.fromhex("b1cb74000c0218940001000d")).to_wire(),
    Reply(b"pelqo simulator set-up answer " * 4, compress=True,
          header=bytes.fromhex("b1cb74000c031899000100db")).to_wire(),
]


class Server:
    def __init__(self, host: str, setup, dataset: bool, life: float | None = None) -> None:
        self.setup = setup
        self.life = life
        self.lock = threading.Condition()
        self.records: list[tuple[bool, bytes]] = []
        # Answers the server could not give, reported on the next control call.
        self.faults: list[str] = []
        self.actions: collections.deque = collections.deque()
        self.open = 0
        self.answer = None
        if dataset:
            module = importlib.import_module("pelqo.testing.dataset")
            self.answer = getattr(module, "answer")
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.bind((host, 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]

    # --- connections -----------------------------------------------------

    def accept_forever(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
                # Small writes go out at once, so pieces arrive as pieces.
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                # Out of descriptors, or a connect reset before it was taken:
                # keep serving the others.
                time.sleep(0.01)
                continue
            with self.lock:
                self.open += 1
                self.lock.notify_all()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn: socket.socket) -> None:
        deadline = math.inf if self.life is None else time.monotonic() + self.life
        try:
            index = 0
            while True:
                packet, whole = self.read_packet(conn, deadline)
                if not packet:
                    return
                is_setup = index < SETUP_PACKETS
                with self.lock:
                    self.records.append((is_setup, packet))
                    if not whole:
                        return
                    action = self.setup_action(index) if is_setup else self.next_action(packet)
                index += 1
                if not self.perform(conn, action, deadline):
                    return
        except OSError:
            return
        finally:
            self.close(conn)
            with self.lock:
                self.open -= 1
                self.lock.notify_all()

    @staticmethod
    def read_exact(conn: socket.socket, size: int, deadline: float) -> bytes:
        data = bytearray()
        while len(data) < size:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            conn.settimeout(_timeout(left))
            try:
                chunk = conn.recv(size - len(data))
            except (socket.timeout, OSError):
                break
            if not chunk:
                break
            data += chunk
        return bytes(data)

    def read_packet(self, conn: socket.socket, deadline: float) -> tuple[bytes, bool]:
        """One request packet, framed by its header: 10 + the u16 at offset 6
        bytes in all, and whether it came whole. A packet cut short by the
        client's close is returned as far as it came, to be recorded."""
        head = self.read_exact(conn, 8, deadline)
        if len(head) < 8:
            return head, False
        (length,) = struct.unpack_from("<H", head, 6)
        rest = self.read_exact(conn, 2 + length, deadline)
        return head + rest, len(rest) == 2 + length

    def setup_action(self, index: int) -> dict:
        if self.setup == "answer":
            return _SETUP_ANSWERS[index]
        if self.setup == "silent":
            return {"kind": "silent"}
        if self.setup == "close":
            return {"kind": "close"}
        return self.setup[index]

    def next_action(self, packet: bytes) -> dict:
        """Called with the lock held."""
        if self.actions:
            return self.actions.popleft()
        body = b""
        if self.answer is not None:
            try:
                found = self.answer(packet)
            except Exception as exc:
                return self.refuse(packet, f"the data set failed: {type(exc).__name__}: {exc}")
            if found is not None:
                body = bytes(found)
        try:
            frame = body_frame(body)
        except ValueError:
            return self.refuse(
                packet,
                f"the data set's answer is {len(body):,} bytes, more than the 65,535 "
                "one response frame can carry",
            )
        return {"kind": "reply", "frame": frame.hex(), "delay": 0.0, "close": False}

    def refuse(self, packet: bytes, why: str) -> dict:
        # No frame rather than a wrong one: the client's call fails, and the
        # test learns why from its next control call.
        command = struct.unpack_from("<H", packet, 10)[0] if len(packet) >= 12 else None
        what = f"command 0x{command:04X}" if command is not None else "a short packet"
        self.faults.append(f"request {what} not answered, connection closed: {why}")
        return {"kind": "close"}

    @staticmethod
    def perform(conn: socket.socket, action: dict, deadline: float) -> bool:
        """Carry out one action; False when the connection is to be closed."""
        kind = action["kind"]
        if kind == "close":
            return False
        if kind == "silent":
            return True
        delay = action.get("delay", 0.0)
        if delay:
            left = deadline - time.monotonic()
            if delay >= left:
                time.sleep(max(left, 0.0))
                return False
            time.sleep(delay)
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        conn.settimeout(_timeout(left))
        frame = bytes.fromhex(action["frame"])
        step = action.get("pieces") or len(frame) or 1
        for start in range(0, len(frame), step):
            if start:
                time.sleep(action.get("pause", _PIECE_PAUSE))
            conn.sendall(frame[start : start + step])
        return not action.get("close", False)

    @staticmethod
    def close(conn: socket.socket) -> None:
        # A plain close: the client sees an orderly end of stream, and any
        # packet it sends afterwards is refused with a reset at once (after a
        # shutdown alone it would be taken in until the close).
        conn.close()

    # --- control channel -------------------------------------------------

    def handle(self, command: dict) -> dict:
        with self.lock:
            reply = self.handle_locked(command)
            if self.faults:
                reply["faults"], self.faults = self.faults, []
            return reply

    def handle_locked(self, command: dict) -> dict:
        op = command["op"]
        if op == "script":
            self.actions.extend(command["actions"])
            return {"ok": True}
        if op == "requests":
            return {"packets": [[setup, p.hex()] for setup, p in self.records]}
        if op == "faults":
            return {"ok": True}
        if op == "clear":
            self.records.clear()
            self.actions.clear()
            return {"ok": True}
        if op == "wait_connections":
            end = time.monotonic() + command["timeout"]
            while self.open != command["count"]:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.lock.wait(left)
            return {"open": self.open}
        return {"error": f"unknown operation {op!r}"}


def _timeout(left: float) -> float | None:
    return None if left == math.inf else left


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
    try:
        server = Server(config["host"], config["setup"], config["dataset"], config["life"])
    except Exception as exc:  # reported to the parent, which raises it
        send({"error": f"{type(exc).__name__}: {exc}"})
        return
    threading.Thread(target=server.accept_forever, daemon=True).start()
    send({"port": server.port})
    for line in sys.stdin:
        try:
            reply = server.handle(json.loads(line))
        except Exception as exc:
            reply = {"error": f"{type(exc).__name__}: {exc}"}
        send(reply)
    # Parent gone or done: end at once, whatever connections are still open.
    os._exit(0)


if __name__ == "__main__":
    main()
