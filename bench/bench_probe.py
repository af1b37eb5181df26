"""ping_servers over 200 loopback listeners: wall time of one call, and the
spread of the latencies it reports.

    PYTHONPATH=. python bench/bench_probe.py [servers]
"""

import resource
import socket
import statistics
import sys
import time

from pelqo._core import ping_servers


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * count + 64)), hard))
    listeners = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        listeners.append(s)
    servers = [("127.0.0.1", s.getsockname()[1]) for s in listeners]
    walls = []
    spreads = []
    for _ in range(5):
        start = time.perf_counter()
        results = ping_servers(servers)
        walls.append(time.perf_counter() - start)
        assert len(results) == count
        latencies = [ms for _, _, ms in results]
        spreads.append(latencies)
        for s in listeners:  # empty the accept queues for the next round
            s.setblocking(False)
            try:
                while True:
                    s.accept()[0].close()
            except BlockingIOError:
                pass
    print(f"{count} loopback servers, 5 calls")
    print("wall per call (ms): " + "  ".join(f"{w * 1000:.1f}" for w in walls))
    print(f"per server (us):    {min(walls) * 1e6 / count:.1f} (best call)")
    for i, lat in enumerate(spreads):
        failed = sum(1 for ms in lat if ms == 9999)
        ok = [ms for ms in lat if ms != 9999]
        if ok:
            print(f"call {i}: latency ms min {min(ok)} median {statistics.median(ok)}"
                  f" max {max(ok)}  failed {failed}")
        else:
            print(f"call {i}: all {failed} failed")
    for s in listeners:
        s.close()


if __name__ == "__main__":
    main()
