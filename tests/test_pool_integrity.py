"""pelqo.Pool keeps every security whole and apart: answers cut short are
asked again, answers longer than asked are trimmed, refused servers cost no
retries while another server answers, and a forked child's copy of a pool
never touches the parent's connections."""

from __future__ import annotations

import os
import socket

import pytest

from pelqo import Pool, symbol_of
from pelqo.testing import QuoteSimulator, Reply
from pelqo.testing.universe import Universe

# SIZE also sizes the module's market (conftest).
from test_pool import (FULL, SECURITIES, SIZE, UNIVERSE, expected_bars,  # noqa: F401
                       sim, table_rows)


def cut(body: bytes) -> bytes:
    """The body's first half: it announces more records than it holds."""
    return body[:len(body) // 2]


def one_connection(sim, **options):
    return Pool([(sim.address, sim.port)], connections=1, **options)


class TestShortAnswers:
    # An answer that holds fewer records than it announces, plain or
    # compressed with a short announced length, is asked again; the pages
    # before and after it arrive too.
    @pytest.mark.parametrize("reply", [
        lambda body: Reply(cut(body)),
        lambda body: Reply(body, compress=True, ulen=len(body) // 2),
    ], ids=["cut", "short-inflated-length"])
    def test_a_short_page_of_bars_is_asked_again(self, sim, reply):
        m, code = SECURITIES[FULL[0]]
        sim.script(reply(UNIVERSE.bars_body(m, code, 9, 0, 800)))
        with one_connection(sim) as pool:
            table = pool.bars([(m, code)], 9, count=1600)
        assert table_rows(table) == expected_bars([FULL[0]], 9, 0, 1600)
        assert table.failures == []

    def test_ticks_and_quotes_cut_short_are_asked_again(self, sim):
        m, code = SECURITIES[FULL[1]]
        sim.script(Reply(cut(UNIVERSE.transactions_body(m, code, 0, 2000))))
        with one_connection(sim) as pool:
            have = UNIVERSE.tick_count(FULL[1])
            ticks = pool.transactions([(m, code)], count=have)
            assert len(ticks) == have and ticks.failures == []
            wanted = SECURITIES[:4]
            sim.script(Reply(cut(UNIVERSE.quotes_body(wanted))))
            quotes = pool.quotes(wanted)
        assert [(int(a), str(b)) for a, b in zip(quotes["market"], quotes["code"])] == wanted

    def test_a_security_answered_short_every_time_fails(self, sim):
        m, code = SECURITIES[FULL[2]]
        body = cut(UNIVERSE.bars_body(m, code, 9, 0, 800))
        sim.script(*[Reply(body)] * 3)
        with one_connection(sim, retries=2) as pool:
            table = pool.bars([(m, code)], 9, count=800, errors="collect")
        assert len(table) == 0 and [tuple(f[:2]) for f in table.failures] == [(m, code)]
        assert "short answer" in table.failures[0].error

    def test_an_answer_longer_than_asked_keeps_the_latest(self, sim):
        m, code = SECURITIES[FULL[3]]
        sim.script(Reply(UNIVERSE.bars_body(m, code, 9, 0, 800)))
        with one_connection(sim) as pool:
            table = pool.bars([(m, code)], 9, count=10)
        assert table_rows(table) == expected_bars([FULL[3]], 9, 0, 10)


def refused_ports(n):
    """Bound loopback sockets that do not listen: a connect to one is refused."""
    out = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        out.append(s)
    return out


class TestDeadServers:
    # Servers as ping_servers lists them: refused ones among live ones.
    @pytest.mark.parametrize("live, dead, connections, count", [
        (2, 28, 8, 200), (2, 28, 32, 200), (1, 3, 8, 500),
    ])
    def test_refused_servers_lose_nothing(self, live, dead, connections, count):
        sims = [QuoteSimulator(universe=count, life=None).start() for _ in range(live)]
        closed = refused_ports(dead)
        try:
            servers = [(s.address, s.port) for s in sims]
            servers += [("127.0.0.1", s.getsockname()[1]) for s in closed]
            servers.sort(key=lambda s: s[1])  # the dead ones spread among the live ones
            universe = Universe(count)
            wanted = universe.securities()
            with Pool(servers, connections=connections, retries=2) as pool:
                table = pool.bars(wanted, 9, count=5, errors="collect")
            assert table.failures == []
            assert table_rows(table) == [(symbol_of(m, c), m, c, stamp[:3], *values)
                                         for m, c in wanted
                                         for stamp, *values in universe.bars(m, c, 9, 0, 5)]
        finally:
            for s in closed:
                s.close()
            for s in sims:
                s.stop()

    def test_host_names_are_refused_when_the_pool_is_made(self):
        with pytest.raises(ValueError, match="Invalid address 'localhost:7709'"):
            Pool([("127.0.0.1", 7709), ("localhost", 7709)])


class TestFork:
    def test_a_child_never_uses_or_ends_the_parents_connections(self, sim):
        parent_wants, child_wants = [FULL[0], FULL[1]], [FULL[2], FULL[3]]

        def setups():
            return len(sim.requests()) - len(sim.request_packets())

        with Pool([(sim.address, sim.port)], connections=2) as pool:
            pool.bars([SECURITIES[i] for i in parent_wants], 9, count=5)
            opened = pool.open_connections
            assert opened >= 1
            pid = os.fork()
            if pid == 0:  # the child: its own connections, its own answers
                code = 1
                try:
                    if pool.open_connections == 0:
                        table = pool.bars([SECURITIES[i] for i in child_wants], 9, count=300)
                        if table_rows(table) == expected_bars(child_wants, 9, 0, 300):
                            code = 0
                    pool.close()
                finally:
                    os._exit(code)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0
            before = setups()
            assert before > 3 * opened  # the child set up connections of its own
            table = pool.bars([SECURITIES[i] for i in parent_wants], 9, count=300)
            assert table_rows(table) == expected_bars(parent_wants, 9, 0, 300)
            # The parent's connections went on: only a worker that had none
            # before set one up.
            assert pool.open_connections >= opened
            assert setups() - before == 3 * (pool.open_connections - opened)
