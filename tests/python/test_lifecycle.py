"""The process around the library: fork, interpreter exit, failures on threads of ours.

Each scenario runs in a child interpreter under a time-out. Whatever it does, it must end in
success or a clear `Exception`: exit status 0, no signal, within its time-out, and the lines it
prints are what the row expects.
"""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from fakes.harness import chunk
from support import EMAIL, PASSWORD

EOD_HEADERS = ["ms_of_day", "open", "close", "date"]
TRADE_HEADERS = ["ms_of_day", "sequence", "size", "price", "date"]
TRADE_CHUNKS = 4  # of 10 000 rows: a reply long enough for the call and decode threads

# Put at the top of every scenario: a client of the fakes and a small query.
PRELUDE = textwrap.dedent(f"""
    import os, sys, threading, time
    import quorvane
    def connect():
        return quorvane.Quorvane(quorvane.Credentials({EMAIL!r}, {PASSWORD!r}),
                                 quorvane.Config.dev())
    def small(c):
        return len(c.stock_history_eod("AAPL", "20240102", "20240103"))
    def trades(c, df=False):
        return len((c.stock_history_trade_df if df else c.stock_history_trade)("AAPL", "20240102"))
    def outcome(call):
        try:
            return str(call())
        except Exception as e:
            return f"{{type(e).__name__}}: {{e}}"
""")


def scenario(name, code, expected, *, timeout=60, env=None, rows=3, repeat=1):
    """A row: `code` runs after PRELUDE; `expected` is the list of lines it must print (or a
    function of that list that returns True). `rows`: rows of the scripted small reply; `repeat`:
    runs, for what fails only in some."""
    return pytest.param(code, expected, timeout, env or {}, rows, repeat, id=name,
                        marks=[pytest.mark.timeout(timeout * repeat + 30)])


SCENARIOS = [
    scenario("fork then exit at once, the parent's next query works", """
        c = connect()
        small(c)
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print(status, small(c))
    """, ["0 3"]),
    # A failure on a thread of ours ends the query with an exception on the caller's thread; the
    # client goes on (small replies are decoded on the caller's thread, no hook there).
    scenario("an allocation fails on a decode thread", """
        c = connect()
        print(outcome(lambda: trades(c)), outcome(lambda: trades(c, df=True)), small(c))
    """, ["MemoryError:  MemoryError:  3"], env={"QUORVANE_FAIL_ALLOC_IN": "qv-decode"}),
    scenario("an allocation fails on the call thread", """
        c = connect()
        print(outcome(lambda: trades(c)), outcome(lambda: trades(c, df=True)), small(c))
    """, ["MemoryError:  MemoryError:  3"], env={"QUORVANE_FAIL_ALLOC_IN": "qv-call"}),
    # The zstd context is made on first use on each thread: replies sent uncompressed need none.
    scenario("the zstd context cannot be made", """
        def fatal(call):
            try:
                return str(call())
            except BaseException as e:
                return f"{type(e).__name__}: {e}"
        c = connect()
        print(fatal(lambda: trades(c)))
        print(fatal(lambda: trades(c, df=True)))
        print(c.stock_list_symbols())
    """, ["PanicException: zstd decompressor creation failed (possible OOM)"] * 2 + ["['AAPL']"],
             env={"QUORVANE_FAIL_ALLOC_IN": "zstd-context"}),
]


@pytest.mark.parametrize("code,expected,timeout,env,rows,repeat", SCENARIOS)
def test_lifecycle(fakes, code, expected, timeout, env, rows, repeat):
    fakes.kplx.script("GetStockHistoryEod",
                      [chunk(EOD_HEADERS, [[57600000, 1, 2, 20240102]] * rows)])
    fakes.kplx.script("GetStockHistoryTrade", [
        chunk(TRADE_HEADERS if k == 0 else (),
              [[i, i, 1, 100, 20240102] for i in range(k * 10_000, (k + 1) * 10_000)])
        for k in range(TRADE_CHUNKS)])
    fakes.kplx.script("GetStockListSymbols", [chunk(["symbol"], [["AAPL"]], compression="none")])
    for _ in range(repeat):
        try:
            done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
                                  capture_output=True, text=True, timeout=timeout,
                                  env=dict(os.environ, **env))
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"hung past {timeout} s; output so far: {e.stdout!r} {e.stderr!r}")
        assert done.returncode >= 0, \
            f"ended by {signal.Signals(-done.returncode).name}: {done.stderr[-2000:]}"
        assert done.returncode == 0, done.stderr[-2000:]
        lines = done.stdout.splitlines()
        if callable(expected):
            assert expected(lines), (lines, done.stderr[-2000:])
        else:
            assert lines == expected, done.stderr[-2000:]
