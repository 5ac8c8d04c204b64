"""The process around the library: fork, interpreter exit, failures on threads of ours, failed
allocations.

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
from fakes.stream_wire import Code, contract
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

# Put at the top of every scenario: a client of the fakes, a small query, and the fork helpers.
PRELUDE = textwrap.dedent(f"""
    import os, sys, threading, time
    import quorvane
    kplx_host = os.environ["QUORVANE_KPLX_HOST"]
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
    def exit_while_looping(call, name):
        # A daemon thread runs `call` over and over; the interpreter exits once it is inside the
        # module's `name`, marked by its profile hook as the call begins (the mark is a store: the
        # interpreter cannot switch threads between it and the call).
        inside = [False]
        def mark(frame, event, arg):
            if event == "c_call" and getattr(arg, "__name__", None) == name:
                inside[0] = True
        def loop():
            sys.setprofile(mark)
            while True:
                call()
        threading.Thread(target=loop, daemon=True).start()
        end = time.monotonic() + 60
        while not inside[0] and time.monotonic() < end:
            time.sleep(0.001)
        print("exiting" if inside[0] else "never called")
    # fork() with the parent waiting for the child: "exit N", "signal NAME" or "hung" (killed
    # after `limit` seconds). The child prints its body's outcome, then ends at once (os._exit)
    # or through the interpreter's normal exit.
    def ended(code):
        import signal
        return f"signal {{signal.Signals(-code).name}}" if code < 0 else f"exit {{code}}"
    def in_child(body, normal_exit=False, limit=60):
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            print("child:", outcome(body), flush=True)
            if normal_exit:
                sys.exit(0)
            os._exit(0)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return ended(os.waitstatus_to_exitcode(status))
            time.sleep(0.02)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"
    # The same through multiprocessing's "fork" start method (its child ends by os._exit).
    def in_mp_child(body, limit=60):
        import multiprocessing
        sys.stdout.flush()
        p = multiprocessing.get_context("fork").Process(
            target=lambda: print("child:", outcome(body), flush=True))
        p.start()
        p.join(limit)
        if p.is_alive():
            p.kill()
            p.join()
            return "hung"
        return ended(p.exitcode)
    # Quote events taken from the stream within `limit` seconds, up to `count`.
    def quotes(c, count, limit=30):
        got, end = 0, time.monotonic() + limit
        while got < count and time.monotonic() < end:
            e = c.next_event(100)
            got += e is not None and e["kind"] == "quote"
        return got
    def streaming(c):
        c.start_streaming()
        c.subscribe_quotes("AAPL")
        return quotes(c, 1)
    # Many children at once, each printing nothing and giving back `body`'s outcome: `count` raw
    # forks `spacing` seconds apart, all running together, each killed after `limit` seconds
    # ("hung"); or a multiprocessing "fork" pool of `processes` running `count` tasks. The
    # parent runs `meanwhile` once the children are forked, while they run. A Counter of the
    # outcomes.
    def forks(body, count, spacing=0.001, meanwhile=None, limit=60):
        import collections
        sys.stdout.flush()
        children = []
        for _ in range(count):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                os.write(w, outcome(body).encode())
                os._exit(0)
            os.close(w)
            children.append((pid, r))
            time.sleep(spacing)
        if meanwhile:
            meanwhile()
        outcomes, end = collections.Counter(), time.monotonic() + limit
        for pid, r in children:
            while time.monotonic() < end and not os.waitpid(pid, os.WNOHANG)[0]:
                time.sleep(0.01)
            if time.monotonic() >= end and not os.waitpid(pid, os.WNOHANG)[0]:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                outcomes["hung"] += 1
            else:
                with os.fdopen(r, "rb") as f:
                    outcomes[f.read().decode()] += 1
        return outcomes
    def pool_task(_):
        return outcome(lambda: sum(small(connect()) for _ in range(5)))
    def pooled(count, processes=8, meanwhile=None, limit=60):
        import collections, multiprocessing
        sys.stdout.flush()
        with multiprocessing.get_context("fork").Pool(processes) as pool:
            tasks = pool.map_async(pool_task, range(count))
            if meanwhile:
                meanwhile()
            try:
                return collections.Counter(tasks.get(limit))
            except multiprocessing.TimeoutError:
                return collections.Counter({{"hung": 1}})
""")


def scenario(name, code, expected, *, timeout=60, env=None, eod=None, stream=(), repeat=1,
             setup=None):
    """A row: `code` runs after PRELUDE; `expected` is the list of lines it must print (or a
    function of that list that returns True). `eod`: the EOD reply (as KplxFake.script takes it;
    by default 3 rows); `stream`: the streaming fake's actions after login; `repeat`: runs, for
    what fails only in some; `setup(fakes)`: more scripts, after the others."""
    eod = eod or {"chunks": [chunk(EOD_HEADERS, [[57600000, 1, 2, 20240102]] * 3)]}
    return pytest.param(code, expected, timeout, env or {}, eod, list(stream), repeat, setup,
                        id=name,
                        marks=[pytest.mark.timeout(timeout * repeat + 30)])


def stream_script(fakes):
    """A quote of AAPL (contract 1) after each of the first two quote subscriptions."""
    fakes.wqtr.script(respond=0, assign_from=1, then=[
        h.wait_for(Code.QUOTE), h.quote(1, bid=100, price_type=8, date=20240102),
        h.wait_for(Code.QUOTE, 2, timeout=60), h.quote(1, bid=101, price_type=8, date=20240102)])


def gated_query_script(fakes):
    """stock_list_symbols answers once the gate "symbols" opens."""
    fakes.kplx.script("GetStockListSymbols", [chunk(["symbol"], [["AAPL"]])], gate="symbols")


# What a client made before fork() raises in the child, and a new client in a child forked after
# a client was made (gRPC keeps its poller for the life of the process that started it).
FORKED = ("the client was made in another process (before fork()): a process forked after a "
          "client was made cannot use clients; make them in processes started with the \"spawn\" "
          "or \"forkserver\" start method of multiprocessing")
GRPC_SHARED = ("gRPC cannot be used in this process: it was forked from a process that had opened "
               "a client, and gRPC's poller (an epoll set kept for the life of the process) would "
               "be shared with it; make clients in processes started with the \"spawn\" or "
               "\"forkserver\" start method of multiprocessing, or fork before the first client "
               "is made")
QUERY_FORKED = "RuntimeError: gRPC transport error: " + FORKED
STREAM_FORKED = "RuntimeError: WQTR connection error: " + FORKED
NEW_CLIENT_REFUSED = "RuntimeError: gRPC transport error: " + GRPC_SHARED


def fork_scenario(name, body, child, *, stream=False, normal_exit=False, mp=False):
    """A client that made a query (and, with `stream`, holds a stream that got a quote) forks; the
    child prints `body`'s outcome (expected: `child`) and ends (through multiprocessing's "fork"
    start method with `mp`; through the interpreter's exit with `normal_exit`). Then the parent's
    next query works and, with `stream`, its stream still sends and receives."""
    fork = f"in_mp_child(lambda: {body})" if mp else \
        f"in_child(lambda: {body}, normal_exit={normal_exit})"
    code = f"""
        c = connect()
        small(c)
        before = streaming(c) if {stream} else 1
        child = {fork}
        if {stream}:
            c.subscribe_quotes("AAPL")
        print(before, child, small(c), quotes(c, 1) if {stream} else 1)
    """
    return scenario(name, code, ["child: " + child, "1 exit 0 3 1"],
                    setup=stream_script if stream else None)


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
        exit_while_looping(lambda: c.stock_history_eod("AAPL", "20240102", "20240103"),
                           "stock_history_eod")
    """, ["exiting"], eod=LONG_REPLY, repeat=10),
    scenario("exit with a daemon thread in a DataFrame query", """
        c = connect()
        exit_while_looping(lambda: c.stock_history_eod_df("AAPL", "20240102", "20240103"),
                           "stock_history_eod_df")
    """, ["exiting"], eod=LONG_REPLY, repeat=10),
    scenario("exit with a daemon thread waiting for the next message of a slow reply", """
        c = connect()
        exit_while_looping(lambda: c.stock_history_eod("AAPL", "20240102", "20240103"),
                           "stock_history_eod")
    """, ["exiting"], eod={"chunks": [chunk(EOD_HEADERS, [[1, 1, 2, 20240102]])],
                             "repeat": 1000, "chunk_delay": 0.005}, repeat=10),
    scenario("exit with a daemon thread in next_event while a stream runs", """
        c = connect()
        c.start_streaming()
        exit_while_looping(lambda: c.next_event(20), "next_event")
    """, ["exiting"], stream=QUOTES, repeat=10),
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
    fork_scenario("fork then a query on the inherited client", "small(c)", QUERY_FORKED),
    fork_scenario("fork then a new client in the child", "small(connect())", NEW_CLIENT_REFUSED),
    fork_scenario("fork then the interpreter's exit in the child", "'idle'", "idle",
                  normal_exit=True),
    fork_scenario("fork then exit with a stream in the parent", "'idle'", "idle", stream=True,
                  normal_exit=True),
    fork_scenario("fork with a stream: each call on the inherited client refuses, but repr",
                  "[outcome(f) for f in (lambda: small(c), lambda: c.subscribe_quotes('AAPL'), "
                  "lambda: c.next_event(0), c.contract_map, c.stop_streaming, c.shutdown, "
                  "c.is_streaming, lambda: repr(c))]",
                  str([QUERY_FORKED] + [STREAM_FORKED] * 5 +
                      ["True", "Quorvane(historical=connected, streaming=connected)"]),
                  stream=True, normal_exit=True),
    fork_scenario("multiprocessing's fork: the inherited client, a new client, the exit",
                  "[outcome(lambda: small(c)), outcome(lambda: small(connect()))]",
                  str([QUERY_FORKED, NEW_CLIENT_REFUSED]), stream=True, mp=True),
    # Children that run at once, with each other and with the parent: raw forks 1 ms apart and a
    # multiprocessing "fork" pool of 8. Forked before the parent ever made a client, each starts
    # gRPC afresh and gets its rows; forked after (the client gone, or one that could not
    # connect), each refuses at once, as gRPC's poller lives on in the parent.
    scenario("children of a parent without clients make clients at once, beside the parent", """
        parent, raw = [], []
        def meanwhile():  # while the pool's tasks run: raw forks, then the parent's own client
            raw.append(forks(lambda: small(connect()), 16,
                             meanwhile=lambda: parent.append(small(connect()))))
        print(sorted(pooled(16, meanwhile=meanwhile).items()), sorted(raw[0].items()), parent)
    """, ["[('15', 16)] [('3', 16)] [3]"], timeout=120),
    scenario("children of a parent whose clients are gone refuse at once, never hang", """
        c = connect()
        small(c)
        del c
        print(sorted(forks(lambda: small(connect()), 16).items()), sorted(pooled(16).items()))
        print(small(connect()))
    """, [str([(NEW_CLIENT_REFUSED, 16)]) + " " + str([(NEW_CLIENT_REFUSED, 16)]), "3"],
             timeout=120),
    scenario("children forked after a failed connect refuse; after a failed login they work", """
        login_url = os.environ["QUORVANE_LOGIN_URL"]
        os.environ["QUORVANE_LOGIN_URL"] = "https://127.0.0.1:1/identity/terminal/auth_user"
        print(outcome(connect).split(":")[0])
        os.environ["QUORVANE_LOGIN_URL"] = login_url
        print(sorted(forks(lambda: small(connect()), 8).items()))
        os.environ["QUORVANE_KPLX_HOST"] = os.environ["QUORVANE_WQTR_HOST_B"]  # nothing there
        print(outcome(connect))
        os.environ["QUORVANE_KPLX_HOST"] = kplx_host
        print(sorted(forks(lambda: small(connect()), 8).items()), small(connect()))
    """, ["ConnectionError", "[('3', 8)]",
          "RuntimeError: gRPC transport error: failed to connect (channel state "
          "TRANSIENT_FAILURE)", str([(NEW_CLIENT_REFUSED, 8)]) + " 3"], timeout=120),
    # Releasing a client stops its stream and closes its channel, which waits for the stream's
    # threads: the interpreter is free meanwhile, so another thread runs. The test hook holds the
    # release until that thread has seen the hold and let it go; with the interpreter held, the
    # hold would end only at its 60 s bound, unseen.
    scenario("a client is released with the interpreter free", """
        import shutil, tempfile
        hold = os.path.join(tempfile.mkdtemp(), "release")
        os.environ["QUORVANE_HOLD_RELEASE"] = hold
        c = connect()
        small(c)
        c.start_streaming()
        seen = []
        def let_go():
            end = time.monotonic() + 120
            while not os.path.exists(hold + ".held") and time.monotonic() < end:
                time.sleep(0.001)
            seen.append(os.path.exists(hold + ".held"))
            open(hold, "w").close()
        threading.Thread(target=let_go, daemon=True).start()
        del c
        open(hold, "w").close()  # the next release goes on at once
        print(seen, small(connect()))
        shutil.rmtree(os.path.dirname(hold))
    """, ["[True] 3"], timeout=120),
    # The fake holds the call at a gate until the child has been forked: the query is in flight.
    scenario("fork while a query is in flight: the child refuses, the query completes", """
        log = os.path.join(os.environ["KPLX_FAKE_DIR"], "requests.jsonl")
        def calls():
            with open(log) as f:
                return f.read().count("GetStockListSymbols")
        c = connect()
        small(c)
        before = calls()
        result = []
        t = threading.Thread(target=lambda: result.append(outcome(c.stock_list_symbols)))
        t.start()
        end = time.monotonic() + 60
        while calls() == before and time.monotonic() < end:
            time.sleep(0.01)
        child = in_child(lambda: small(connect()))
        open(os.path.join(os.environ["KPLX_FAKE_DIR"], "gates", "symbols"), "w").close()
        t.join()
        print(child, result, small(c))
    """, ["child: " + NEW_CLIENT_REFUSED, "exit 0 [\"['AAPL']\"] 3"], setup=gated_query_script),
    # A start-up that times out (a historical server that never answers), then at once a new
    # client while gRPC's shutdown after the first is slow (the test hook holds it 15 s): the new
    # client waits it out with the interpreter free (another thread ticks), and gives up at its
    # own connect time-out; a fork meanwhile goes on at once, and so does the exit.
    scenario("a new client while gRPC's shutdown is slow: bounded, the interpreter free", """
        import socket
        silent = socket.socket()
        silent.bind((os.environ["QUORVANE_WQTR_HOST_B"], 443))
        silent.listen(16)
        os.environ["QUORVANE_KPLX_HOST"] = os.environ["QUORVANE_WQTR_HOST_B"]
        print(outcome(connect))
        os.environ["QUORVANE_KPLX_HOST"] = kplx_host
        ticks = [0]
        def tick():
            while True:
                ticks[0] += 1
                time.sleep(0.01)
        threading.Thread(target=tick, daemon=True).start()
        before = ticks[0]
        late = outcome(connect)
        print(late, ticks[0] - before > 10 or ticks[0] - before)
        print(in_child(lambda: small(connect())))
    """, ["RuntimeError: gRPC transport error: timed out waiting for the connection",
          "RuntimeError: gRPC transport error: gRPC has not finished shutting down since its "
          "last client True", "child: " + NEW_CLIENT_REFUSED, "exit 0"],
             env={"QUORVANE_DELAY_GRPC_SHUTDOWN": "15000"}, timeout=90),
]


def failed_allocation(site, code, expected):
    """A row of ALLOCATION_FAILURES: the test hook fails the allocation site `site`."""
    return scenario(site, code, expected, env={"QUORVANE_FAIL_ALLOC_IN": site})


def entry_point(site, call, client=True):
    """An entry point (named as argument errors name it) fails at once; the interpreter and the
    library go on (with `client`: a client made before, whose next query works)."""
    return failed_allocation(site, f"""
        c = connect() if {client} else None
        print(outcome(lambda: {call}))
        print(small(c) if c else type(quorvane.Config.dev()).__name__)
    """, ["MemoryError: ", "3" if client else "Config"])


# Every allocation that fails where Python can see it is MemoryError, the caller's or a thread's
# of ours (the zstd context aside: the internal fatal error, in SCENARIOS), and the client goes on.
ALLOCATION_FAILURES = [
    entry_point("all_greeks", "quorvane.all_greeks(100, 100, 0.05, 0, 1, 10, True)", False),
    entry_point("implied_volatility",
                "quorvane.implied_volatility(100, 100, 0.05, 0, 1, 10, True)", False),
    entry_point("to_dataframe", "quorvane.to_dataframe([{'a': 1}])", False),
    entry_point("to_polars", "quorvane.to_polars([{'a': 1}])", False),
    entry_point("Quorvane.__new__", "connect()", False),
    entry_point("Quorvane.__repr__", "repr(c)"),
    entry_point("is_streaming", "c.is_streaming()"),
    entry_point("Quorvane.stock_list_symbols", "c.stock_list_symbols()"),
    entry_point("start_streaming", "c.start_streaming()"),
    # The requests' schema is built when the first client is made (not by its first query); a
    # build that fails part-way is set aside and the next client builds anew (here it fails
    # again, at the same place; with ":1" the next client is made and queries).
    failed_allocation("request schema", """
        print(outcome(connect), outcome(connect))
    """, ["MemoryError:  MemoryError: "]),
    scenario("request schema once", """
        print(outcome(connect), small(connect()))
    """, ["MemoryError:  3"], env={"QUORVANE_FAIL_ALLOC_IN": "request schema:1"}),
    # A failure on a thread of ours ends the query with an exception on the caller's thread; the
    # client goes on (small replies are decoded on the caller's thread, no hook there).
    failed_allocation("qv-decode", """
        c = connect()
        print(outcome(lambda: trades(c)), outcome(lambda: trades(c, df=True)), small(c))
    """, ["MemoryError:  MemoryError:  3"]),
    failed_allocation("qv-call", """
        c = connect()
        print(outcome(lambda: trades(c)), outcome(lambda: trades(c, df=True)), small(c))
    """, ["MemoryError:  MemoryError:  3"]),
    # The same in the benchmarks' hook, which makes its client with the GIL released.
    scenario("request schema, benchmark hook", f"""
        import quorvane_bench
        print(outcome(lambda: quorvane_bench.connect({EMAIL!r}, {PASSWORD!r})))
    """, ["MemoryError: "],
             env={"QUORVANE_FAIL_ALLOC_IN": "request schema", "QUORVANE_BENCH_HOOKS": "1"}),
    # The stream's event ring, made after the login: no stream is kept.
    failed_allocation("event ring", """
        c = connect()
        print(outcome(c.start_streaming), outcome(c.start_streaming_no_ohlcvc), c.is_streaming())
        print(outcome(lambda: c.next_event(0)), small(c))
    """, ["MemoryError:  MemoryError:  False",
          "RuntimeError: streaming not started -- call start_streaming() first 3"]),
    # The login's request cannot be made (once, ":1"): the next client logs in.
    scenario("login headers", """
        print(outcome(connect), small(connect()))
    """, ["MemoryError:  3"], env={"QUORVANE_FAIL_ALLOC_IN": "login headers:1"}),
    # An allocation of the reply's decoding fails once (":1"), on whichever thread reaches it
    # first: the query raises MemoryError, and the same query then gets all its rows. Each site
    # on the paths that reach it (records for lists, column segments for DataFrames).
    *[scenario(f"{site}, {'DataFrame' if df else 'list'}", f"""
        c = connect()
        print(outcome(lambda: trades(c, df={df})), trades(c, df={df}), small(c))
    """, ["MemoryError:  40000 3"], env={"QUORVANE_FAIL_ALLOC_IN": site + ":1"})
      for site, paths in [("reply message", (False, True)), ("decompression buffer", (False, True)),
                          ("table rows", (False, True)), ("record chunk", (False,)),
                          ("frame columns", (True,))]
      for df in paths],
]


@pytest.mark.parametrize("code,expected,timeout,env,eod,stream,repeat,setup", SCENARIOS)
def test_lifecycle(fakes, code, expected, timeout, env, eod, stream, repeat, setup):
    run_scenario(fakes, code, expected, timeout, env, eod, stream, repeat, setup)


@pytest.mark.parametrize("code,expected,timeout,env,eod,stream,repeat,setup", ALLOCATION_FAILURES)
def test_a_failed_allocation_that_reaches_python_is_memory_error(fakes, code, expected, timeout,
                                                                env, eod, stream, repeat, setup):
    run_scenario(fakes, code, expected, timeout, env, eod, stream, repeat, setup)


def run_scenario(fakes, code, expected, timeout, env, eod, stream, repeat, setup):
    fakes.kplx.script("GetStockHistoryEod", **eod)
    fakes.wqtr.script(then=stream)
    fakes.kplx.script("GetStockHistoryTrade", [
        chunk(TRADE_HEADERS if k == 0 else (),
              [[i, i, 1, 100, 20240102] for i in range(k * 10_000, (k + 1) * 10_000)])
        for k in range(TRADE_CHUNKS)])
    fakes.kplx.script("GetStockListSymbols", [chunk(["symbol"], [["AAPL"]], compression="none")])
    if setup:
        setup(fakes)
    for _ in range(repeat):
        try:
            done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
                                  capture_output=True, text=True, timeout=timeout,
                                  env=dict(os.environ, KPLX_FAKE_DIR=str(fakes.kplx.dir), **env))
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
