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

from fakes import harness as h
from fakes.harness import chunk
from fakes.stream_wire import contract
from support import EMAIL, PASSWORD

EOD_HEADERS = ["ms_of_day", "open", "close", "date"]
# A reply of 2 M rows in 100 messages, for a dict query that takes the GIL back often.
LONG_REPLY = {"chunks": [chunk(EOD_HEADERS, [[57600000 + i, i, i % 977, 20240102]
                                             for i in range(20000)], compression="none")],
              "repeat": 100}
# A stream that sends a quote every few milliseconds.
QUOTES = [h.quote(1, ms_of_day=1, bid=1, price_type=10), h.pause(0.005)] * 5000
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
    def exit_while_looping(call, settle=0.3):
        # A daemon thread runs `call` over and over; the interpreter exits while it is in a call.
        started = threading.Event()
        def loop():
            while True:
                started.set()
                call()
        threading.Thread(target=loop, daemon=True).start()
        started.wait(60)
        time.sleep(settle)
        print("exiting")
""")


def scenario(name, code, expected, *, timeout=60, env=None, eod=None, stream=(), repeat=1):
    """A row: `code` runs after PRELUDE; `expected` is the list of lines it must print (or a
    function of that list that returns True). `eod`: the EOD reply (as KplxFake.script takes it;
    by default 3 rows); `stream`: the streaming fake's actions after login; `repeat`: runs, for
    what fails only in some."""
    eod = eod or {"chunks": [chunk(EOD_HEADERS, [[57600000, 1, 2, 20240102]] * 3)]}
    return pytest.param(code, expected, timeout, env or {}, eod, list(stream), repeat, id=name,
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
    # At exit CPython ends a thread that asks for the GIL back; ours park instead of unwinding
    # through frames that would end the process.
    scenario("exit with a daemon thread in a long dict query", """
        c = connect()
        exit_while_looping(lambda: c.stock_history_eod("AAPL", "20240102", "20240103"))
    """, ["exiting"], eod=LONG_REPLY, repeat=10),
    scenario("exit with a daemon thread in a DataFrame query", """
        c = connect()
        exit_while_looping(lambda: c.stock_history_eod_df("AAPL", "20240102", "20240103"))
    """, ["exiting"], eod=LONG_REPLY, repeat=10),
    scenario("exit with a daemon thread waiting for the next message of a slow reply", """
        c = connect()
        exit_while_looping(lambda: c.stock_history_eod("AAPL", "20240102", "20240103"))
    """, ["exiting"], eod={"chunks": [chunk(EOD_HEADERS, [[1, 1, 2, 20240102]])],
                             "repeat": 1000, "chunk_delay": 0.005}, repeat=10),
    scenario("exit with a daemon thread in next_event while a stream runs", """
        c = connect()
        c.start_streaming()
        exit_while_looping(lambda: c.next_event(20))
    """, ["exiting"], stream=QUOTES, repeat=10),
    # The requests' schema is built on the first query; a build that fails part-way is set aside
    # and the next query builds anew (here it fails again, at the same place).
    scenario("a failed allocation while the request schema is built", """
        c = connect()
        for _ in range(2):
            try:
                small(c)
            except MemoryError:
                print("MemoryError")
        print(repr(c).startswith("Quorvane("))
    """, ["MemoryError", "MemoryError", "True"], env={"QUORVANE_FAIL_ALLOC_IN": "request schema"}),
    # Only a failed import is "pandas is required"; an interrupt during it reaches the caller, and
    # the next call imports pandas.
    scenario("Ctrl-C during the first DataFrame call's pandas import", """
        class Interrupt:
            def find_spec(self, name, path=None, target=None):
                if name == "pandas":
                    raise KeyboardInterrupt
        c = connect()
        sys.meta_path.insert(0, Interrupt())
        try:
            c.stock_history_eod_df("AAPL", "20240102", "20240103")
        except KeyboardInterrupt:
            print("KeyboardInterrupt", "pandas" in sys.modules)
        sys.meta_path.pop(0)
        print(len(c.stock_history_eod_df("AAPL", "20240102", "20240103")))
    """, ["KeyboardInterrupt False", "3"]),
    scenario("a failure on the stream's I/O thread ends the stream as lost", """
        c = connect()
        c.start_streaming()
        events = []
        while not events or events[-1]["kind"] != "disconnected":
            event = c.next_event(20000)
            if event is None:
                break
            events.append(event)
        print([e["kind"] for e in events], events[-1]["detail"])
        print(outcome(lambda: c.subscribe_quotes("AAPL")))
        c.stop_streaming()
        print(small(c))
    """, ["['login_success', 'disconnected'] Unspecified",
          "RuntimeError: WQTR connection error: not authenticated", "3"],
        env={"QUORVANE_FAIL_ALLOC_IN": "wqtr-io"}, stream=[h.assign(7, contract("AAPL"))]),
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


@pytest.mark.parametrize("code,expected,timeout,env,eod,stream,repeat", SCENARIOS)
def test_lifecycle(fakes, code, expected, timeout, env, eod, stream, repeat):
    fakes.kplx.script("GetStockHistoryEod", **eod)
    fakes.wqtr.script(then=stream)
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
