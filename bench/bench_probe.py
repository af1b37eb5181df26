"""ping_servers over loopback listeners: wall time of one call, the spread of
the latencies it reports, and (with --against) a second build side by side.

    PYTHONPATH=. python bench/bench_probe.py [servers] [--against OTHER/_core*.so]

With --against, the rounds alternate between this build and the other one
(for example the previous main's) and the median of the per-round ratios is
printed. Target: 1,000 servers in under 20 ms.
"""

import argparse
import importlib.machinery
import importlib.util
import resource
import socket
import statistics
import time

from pelqo._core import ping_servers


def load_other(path):
    # Loaded under its own name, so both builds live in one process.
    loader = importlib.machinery.ExtensionFileLoader("_core", path)
    module_spec = importlib.util.spec_from_file_location("_core", path, loader=loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module.ping_servers


def drain(listeners):
    for s in listeners:  # empty the accept queues for the next round
        s.setblocking(False)
        try:
            while True:
                s.accept()[0].close()
        except BlockingIOError:
            pass


def timed(fn, servers, listeners):
    start = time.perf_counter()
    results = fn(servers)
    wall = time.perf_counter() - start
    drain(listeners)
    assert len(results) == len(servers)
    return wall, [ms for _, _, ms in results]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("servers", type=int, nargs="?", default=1000)
    parser.add_argument("--against")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    count = args.servers
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * count + 64)), hard))
    listeners = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        listeners.append(s)
    servers = [("127.0.0.1", s.getsockname()[1]) for s in listeners]
    other = load_other(args.against) if args.against else None
    walls, other_walls, ratios = [], [], []
    for _ in range(args.rounds):
        wall, latencies = timed(ping_servers, servers, listeners)
        walls.append(wall)
        if other:
            other_wall, _ = timed(other, servers, listeners)
            other_walls.append(other_wall)
            ratios.append(other_wall / wall)
    failed = sum(1 for ms in latencies if ms == 9999)
    ok = [ms for ms in latencies if ms != 9999]
    print(f"{count} loopback servers, {args.rounds} rounds")
    print("this build, wall per call (ms):  " + "  ".join(f"{w * 1000:.1f}" for w in walls))
    print(f"  median {statistics.median(walls) * 1000:.1f} ms; last call: latency ms min "
          f"{min(ok, default=None)} max {max(ok, default=None)}, failed {failed}")
    if other:
        print("other build, wall per call (ms): " + "  ".join(f"{w * 1000:.1f}" for w in other_walls))
        print(f"  median {statistics.median(other_walls) * 1000:.1f} ms; other / this, median of "
              f"per-round ratios: {statistics.median(ratios):.1f}x")
    for s in listeners:
        s.close()


if __name__ == "__main__":
    main()
