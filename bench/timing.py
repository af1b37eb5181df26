"""Side-by-side timing for the benches: contenders run in interleaved rounds
(the machine's speed drifts within a minute), compared by the median of the
per-round ratios."""

import statistics
import time


def timed(fn):
    """Seconds one call of fn takes; its result is freed after the clock stops."""
    start = time.perf_counter()
    out = fn()
    elapsed = time.perf_counter() - start
    del out
    return elapsed


def interleaved(rounds, **contenders):
    """{name: [seconds per round]}, the contenders taking turns in each round."""
    times = {k: [] for k in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            times[name].append(timed(fn))
    return times


def ratio(times, slow, fast):
    """The median over the rounds of slow's time over fast's."""
    return statistics.median(s / f for s, f in zip(times[slow], times[fast]))
