"""Python-side benchmarks: historical rows to dicts and DataFrames, and the local analytics.

Run with `make bench-python` (or `make bench`, after the C++ benchmarks), or by hand with
`PYTHONPATH=tests .venv/bin/python bench/bench_python.py`. It starts the fake login and historical
services (tests/fakes, loopback port 443: run as root), scripts a ready reply of --rows end-of-day
rows, and prints each measurement next to its target. It fails only on a wrong result (a frame
that differs), never on time.

Rows to dicts. The query releases the GIL for the network and the decoding and takes it back only
to build the Python objects, one chunk at a time as the chunks arrive, so the longest time it holds
the GIL is one chunk's conversion (the trade section below measures the whole). A watcher
thread spins on the GIL while the query runs and notes when it stops getting it; from there to the
query's return is the conversion of that call (the release of the C++ records included, which errs
against us). The baseline is `marshal.loads` of the same list of dicts: CPython's own C loop
building them from a flat prepared buffer, one dict per row and a fresh int or float plus a
PyDict_SetItem per field, keys shared by reference; marshal adds a type-byte read per value, as
our converter adds a field read and the price scaling. The floor beside it is allocation alone
(key-table copies and fresh values, no insertion): no builder of these dicts reaches it. Runs of
the conversion and its references alternate, so a change of machine load touches all alike.

Small queries. A 3-row `stock_history_eod` per query, in a loop on one thread and on 8 threads
sharing one client, against the way the module made it before replies were decoded while they
arrive (hooks.eod_collected: the reply collected into one table on the calling thread, then
decoded and built into dicts), measured in the same run, runs alternated.

DataFrames. `stock_history_eod_df` against `pandas.DataFrame(list_of_dicts)` on the same rows: the
GIL-held tail of the `_df` call (columns and frame) against pandas given the ready dicts, and both
end to end; the two frames must be equal.

Trades, decoded while they arrive. A reply of --trade-rows trade rows x 16 columns in zstd chunks,
over TLS from the fake, against references measured in the same run by the quorvane_bench hooks
module (python/bench_hooks.cpp, registered when QUORVANE_BENCH_HOOKS is set at import): the call alone with its messages dropped (receive
only, the ceiling), the module's dict builder over ready records (a bare C loop), and
pandas.DataFrame from ready numpy columns. `_df` and the dicts are timed end to end; the peak
memory growth of a `_df` call is read from the kernel's high-water mark (reset before the call).
Stream events: the drain of next_event against the module's event dict builder over ready events.

Many small messages. A reply of --messages end-of-day messages of one row each: `_df` against the
list of dicts on the same reply, by wall and by processor time, and the peak memory growth of
each (a frame must not keep a buffer per message until it is built).

Analytics. Per-call time of `all_greeks` and `implied_volatility` from Python over a few typical
options (in and out of the money, calls and puts), positional arguments; beside them what Python
code pays for a dict of the same keys, the bulk of what all_greeks adds.
"""
from __future__ import annotations

import argparse
import array
import gc
import itertools
import marshal
import os
import random
import statistics
import sys
import tempfile
import threading
import time
import timeit

import pandas

os.environ.setdefault("QUORVANE_BENCH_HOOKS", "1")  # before quorvane is imported
import quorvane  # noqa: E402
from fakes import wire  # noqa: E402
from fakes import harness as h
from fakes.harness import FakeServices, chunk
from fakes.stream_wire import Code, contract

EOD_HEADERS = ["ms_of_day", "ms_of_day2", "open", "high", "low", "close", "volume", "count",
               "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange",
               "ask", "ask_condition", "date"]
DISTINCT_ROWS = 1024  # rows made and encoded one by one; the table repeats them
ROWS_PER_CHUNK = 50_000
QUERY = ("AAPL", "20000101", "20241231")
SMALL_QUERY = ("AAPL", "20240102", "20240104")


# ---- reply of N rows -------------------------------------------------------------------------

def eod_row_bytes(i: int, rng: random.Random) -> bytes:
    """One encoded DataTable row of plausible end-of-day values (no dict value a small int, which
    the interpreter would share instead of making)."""
    close = 15_000 + rng.randrange(10_000)
    price = lambda v: {"price": v, "type": 8}  # noqa: E731  two decimals
    cells = [57_600_000, 57_601_234, price(close - 120), price(close + 250), price(close - 300),
             price(close), 40_000_000 + rng.randrange(60_000_000), 500_000 + rng.randrange(900_000),
             300 + i % 700, 3, price(close - 1), 0, 200 + i % 500, 3, price(close + 1), 0,
             20_000_101 + i]
    return wire.len_field(2, b"".join(wire.len_field(1, wire.encode_cell(c)) for c in cells))


def eod_chunks(rows: int, rows_per_chunk: int = ROWS_PER_CHUNK) -> list[dict]:
    """The reply as chunks of `rows_per_chunk` rows, the first one carrying the headers."""
    rng = random.Random(7)
    distinct = [eod_row_bytes(i, rng) for i in range(DISTINCT_ROWS)]
    headers = wire.encode_table(EOD_HEADERS, [])
    chunks = []
    for start in range(0, rows, rows_per_chunk):
        n = min(rows_per_chunk, rows - start)
        body = b"".join(distinct[(start + k) % DISTINCT_ROWS] for k in range(n))
        chunks.append(chunk(payload=(headers if start == 0 else b"") + body))
    return chunks


TRADE_HEADERS = ["ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3",
                 "ext_condition4", "condition", "size", "exchange", "price", "condition_flags",
                 "price_flags", "volume_type", "records_back", "price_type", "date"]
TRADE_QUERY = ("AAPL", "20240102")


def trade_chunks(rows: int) -> list[dict]:
    """The reply as chunks of ROWS_PER_CHUNK rows, the first one carrying the headers. Times and
    sequence numbers rise row by row and the other cells come from a few thousand random rows,
    so that the chunks compress about as real trades do (some 20 bytes a row)."""
    rng = random.Random(11)
    cell = lambda v: wire.len_field(1, wire.encode_cell(v))  # noqa: E731
    tails = [b"".join(cell(v) for v in (
        0, 0, 0, 0, rng.randrange(1, 60), 1 + rng.randrange(5000), rng.randrange(1, 70),
        {"price": 18_000 + rng.randrange(2_000), "type": 8}, rng.randrange(1 << 20),
        rng.randrange(1 << 10), rng.randrange(3), 0, 8, 20_240_102)) for _ in range(4096)]
    headers = wire.encode_table(TRADE_HEADERS, [])
    chunks, ms_of_day = [], 34_200_000
    for start in range(0, rows, ROWS_PER_CHUNK):
        parts = [headers] if start == 0 else []
        for k in range(start, min(start + ROWS_PER_CHUNK, rows)):
            ms_of_day += rng.getrandbits(2)
            parts.append(wire.len_field(2, cell(ms_of_day) + cell(1_000_000 + k) +
                                        tails[rng.getrandbits(12)]))
        chunks.append(chunk(payload=b"".join(parts)))
    return chunks


# ---- timing ----------------------------------------------------------------------------------

def timed(fn, repeat: int) -> tuple[float, object]:
    """Median wall time of `fn()` over `repeat` runs, and the last result. The previous result is
    released outside the timed region."""
    times, result = [], None
    for _ in range(repeat):
        result = None
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def gil_tail(fn) -> tuple[float, object]:
    """Runs `fn()` and returns how long it held the GIL at its end, and its result.

    A watcher thread runs while `fn` has released the GIL and stalls while `fn` holds it. The
    longest stall during the call is the tail: it begins when `fn` takes the GIL back and ends
    when the watcher runs again, which is soon after the return, or on the return time taken by
    the caller, whichever comes first.
    """
    stalls, state = [], {"stop": False}
    started = threading.Event()

    def watch():
        prev = time.perf_counter()
        started.set()
        while not state["stop"]:
            now = time.perf_counter()
            if now - prev > 20e-6:
                stalls.append((prev, now))
            prev = now

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # quick hand-overs both ways
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    started.wait()
    try:
        called = time.perf_counter()
        result = fn()
        returned = time.perf_counter()
    finally:
        state["stop"] = True
        watcher.join()
        sys.setswitchinterval(interval)
    during = [(begin, min(end, returned)) for begin, end in stalls if called <= begin < returned]
    begin, end = max(during, key=lambda s: s[1] - s[0], default=(returned, returned))
    return end - begin, result


def timed_tail(fn, repeat: int) -> tuple[float, object]:
    times, result = [], None
    for _ in range(repeat):
        result = None
        gc.collect()
        tail, result = gil_tail(fn)
        times.append(tail)
    return statistics.median(times), result


# ---- report ----------------------------------------------------------------------------------

def row(what: str, value: str, target: str = "", ok: bool | None = None) -> None:
    verdict = "" if ok is None else ("met" if ok else "MISSED")
    print(f"  {what:<52} {value:>12}   {target:<10} {verdict}".rstrip(), flush=True)


def head(title: str) -> None:
    print(f"\n{title}", flush=True)


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.1f} ms"


# ---- benchmarks ------------------------------------------------------------------------------

def allocation_floor(dicts: list[dict]):
    """A run of what building `dicts` must at least allocate, with no insertion: a copy of a
    dict with their keys per row (one allocation of the key table) and their values made anew
    from machine numbers (array.tolist), each loop in C."""
    template = dict.fromkeys(dicts[0])
    values = [v for d in dicts for v in d.values()]
    floats = array.array("d", [v for v in values if isinstance(v, float)])
    ints = array.array("q", [v for v in values if not isinstance(v, float)])
    assert len(floats) + len(ints) == len(values)
    return lambda: (list(map(dict.copy, itertools.repeat(template, len(dicts)))),
                    floats.tolist(), ints.tolist())


def bench_dicts(client, rows: int, repeat: int) -> list[dict]:
    method = client.stock_history_eod
    total, dicts = timed(lambda: method(*QUERY), repeat)
    assert len(dicts) == rows, f"expected {rows} rows, got {len(dicts)}"
    blob = marshal.dumps(dicts)
    assert marshal.loads(blob) == dicts
    floor = allocation_floor(dicts)
    # Alternated run by run, so a change in machine load touches all sides alike.
    runs = []
    for _ in range(repeat):
        runs.append((timed_tail(lambda: method(*QUERY), 1)[0],
                     timed(lambda: marshal.loads(blob), 1)[0], timed(floor, 1)[0]))
    tail, baseline, least = (statistics.median(r[i] for r in runs) for i in range(3))
    ratio = statistics.median(t / b for t, b, _ in runs)
    above_floor = statistics.median(t / f for t, _, f in runs)

    head(f"Historical rows to dicts: stock_history_eod, {rows} rows x {len(dicts[0])} keys")
    row("query end to end", ms(total))
    row("  per row", f"{total / rows * 1e9:.0f} ns")
    # Chunks are converted as they arrive: the longest stretch with the GIL is one chunk's.
    row("longest GIL-held stretch (one chunk's conversion)", ms(tail))
    row("baseline: the same dicts built in C (marshal.loads)", ms(baseline))
    row("longest stretch / baseline (median of runs)", f"{ratio:.2f}x")
    row("floor: allocations alone, no insertion", ms(least))
    row("longest stretch / floor (median of runs)", f"{above_floor:.2f}x")
    return dicts


def per_query(fn, queries: int, threads: int) -> float:
    """Wall time per query of `queries` calls of `fn`, spread over `threads` threads."""
    def loop():
        for _ in range(queries // threads):
            fn()
    workers = [threading.Thread(target=loop) for _ in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return (time.perf_counter() - start) / (queries // threads * threads)


def bench_small(client, hooks, queries: int, repeat: int) -> None:
    rounds = 3 * repeat
    head(f"Small queries: stock_history_eod of 3 rows, {rounds} alternated runs of {queries}")
    hooks.connect("bench@example.com", "bench-pass")
    query = lambda: client.stock_history_eod(*SMALL_QUERY)  # noqa: E731
    collected = lambda: hooks.eod_collected(*SMALL_QUERY)  # noqa: E731
    assert query() == collected() and len(query()) == 3
    for threads in (1, 8):
        runs = [(per_query(query, queries, threads), per_query(collected, queries, threads))
                for _ in range(rounds)]
        t, ref = (statistics.median(r[i] for r in runs) for i in range(2))
        # Short runs, alternated: the ratio of their sums is steadier than a ratio of medians.
        ratio = sum(r[0] for r in runs) / sum(r[1] for r in runs)
        where = "one thread" if threads == 1 else f"{threads} threads, one client"
        row(f"query, {where}", f"{t * 1e6:.0f} us")
        row(f"collected then decoded, {where}", f"{ref * 1e6:.0f} us")
        row("  query / collected then decoded (all runs)", f"{ratio:.2f}x", "<= 1.0x",
            ratio <= 1.0)


def bench_frames(client, dicts: list[dict], repeat: int) -> None:
    rows = len(dicts)
    method = client.stock_history_eod_df
    direct_total, direct = timed(lambda: method(*QUERY), repeat)
    direct_tail, _ = timed_tail(lambda: method(*QUERY), repeat)
    from_dicts, expected = timed(lambda: pandas.DataFrame(dicts), repeat)
    pandas.testing.assert_frame_equal(direct, expected, check_exact=True)
    assert direct.equals(expected) and list(direct.dtypes) == list(expected.dtypes)
    via_dicts_total, _ = timed(lambda: pandas.DataFrame(client.stock_history_eod(*QUERY)), repeat)

    head(f"DataFrames: stock_history_eod_df vs pandas.DataFrame(list_of_dicts), {rows} rows")
    row("pandas.DataFrame(list_of_dicts), dicts ready", ms(from_dicts))
    row("_df frame building (GIL-held tail)", ms(direct_tail))
    row("  speed-up", f"{from_dicts / direct_tail:.1f}x", ">= 5x", from_dicts / direct_tail >= 5)
    row("end to end: pandas.DataFrame(stock_history_eod(...))", ms(via_dicts_total))
    row("end to end: stock_history_eod_df(...)", ms(direct_total))
    row("  speed-up", f"{via_dicts_total / direct_total:.1f}x")
    row("frames identical (assert_frame_equal, exact)", "yes")


# (spot, strike, rate, div_yield, tte, option_price, is_call)
GREEKS_CASES = [
    ("30-day call at the money", (185.64, 185.0, 0.05, 0.005, 30 / 365, 4.20, True)),
    ("90-day call out of the money", (100.0, 110.0, 0.045, 0.01, 0.25, 1.35, True)),
    ("1-year put in the money", (100.0, 120.0, 0.04, 0.0, 1.0, 21.50, False)),
    ("7-day put out of the money", (450.0, 430.0, 0.05, 0.013, 7 / 365, 0.85, False)),
]


def per_call(fn, args, number: int, repeat: int) -> float:
    timer = timeit.Timer("f(a, b, c, d, e, g, h)", globals={"f": fn, **dict(zip("abcdegh", args))})
    return min(timer.repeat(repeat=repeat, number=number)) / number


def dict_display(keys) -> callable:
    """A Python function returning {key: float, ...} with `keys`, each value made by one
    multiplication: what Python code itself pays for such a dict."""
    body = ", ".join(f"{k!r}: x * {i + 1}.5" for i, k in enumerate(keys))
    namespace = {}
    exec(f"def make(x):\n    return {{{body}}}\n", namespace)
    return namespace["make"]


def bench_greeks(number: int, repeat: int) -> None:
    head("Analytics: time per call from Python (best of runs)")
    means = {}
    for name, fn in (("all_greeks", quorvane.all_greeks),
                     ("implied_volatility", quorvane.implied_volatility)):
        times = [per_call(fn, args, number, repeat) for _, args in GREEKS_CASES]
        for (case, _), t in zip(GREEKS_CASES, times):
            row(f"{name}: {case}", f"{t * 1e6:.2f} us")
        means[name] = statistics.fmean(times)
        row(f"{name}: mean of the cases", f"{means[name] * 1e6:.2f} us", "<= 1.5 us",
            means[name] <= 1.5e-6)
    result = quorvane.all_greeks(*GREEKS_CASES[0][1])
    make = dict_display(result)
    display = min(timeit.Timer("make(1.25)", globals={"make": make}).repeat(repeat, number)) / number
    row("all_greeks - implied_volatility (closed forms, dict)",
        f"{(means['all_greeks'] - means['implied_volatility']) * 1e6:.2f} us")
    row(f"reference: a {len(result)}-key dict display in Python", f"{display * 1e6:.2f} us")


def bench_stream(services, hooks, events: int, repeat: int) -> None:
    """Events through next_event: the fake streams `events` quotes (far slower than the client
    takes them), the client lets them queue up, then the queue is drained and timed."""
    head("Stream: events through next_event (queued first, then drained)")
    aapl = contract("AAPL")
    quotes = [h.quote(7, ms_of_day=34200000 + i, bid=12345 + i % 50, ask=12350 + i % 50,
                      price_type=8, date=20240102) for i in range(events)]
    services.wqtr.script(then=[h.wait_for(Code.QUOTE), h.assign(7, aapl), *quotes])
    client = new_client()
    client.start_streaming_no_ohlcvc()
    client.subscribe_quotes("AAPL")
    services.wqtr.wait_event("script_done", timeout=600)
    time.sleep(0.5)  # the last frames reach the client's queue
    next_event = client.next_event
    drained = []
    gc.collect()
    start = time.perf_counter()
    while (event := next_event(0)) is not None:
        drained.append(event)
    elapsed = time.perf_counter() - start
    client.stop_streaming()
    quotes = [e for e in drained if e["kind"] == "quote"]
    ready = hooks.make_quote_events(len(drained))
    reference = timed(lambda: hooks.events_to_dicts(ready), repeat)[0]
    assert hooks.events_to_dicts(ready)[0].keys() == quotes[0].keys()
    del drained
    rate = len(quotes) / elapsed if elapsed > 0 else 0.0
    c_rate = len(quotes) / reference
    row("quotes drained", f"{len(quotes)} of {events}")
    row("next_event throughput", f"{rate / 1e6:.2f} M events/s", ">= 300 k/s", rate >= 300e3)
    row("bare C loop: the same event dicts from ready events", f"{c_rate / 1e6:.2f} M events/s")
    row("next_event drain / C loop", f"{rate / c_rate:.2f}x", ">= 0.75x", rate / c_rate >= 0.75)


def new_client():
    """A client of the fakes, as the benchmarks' user logs in."""
    return quorvane.Quorvane(quorvane.Credentials("bench@example.com", "bench-pass"),
                             quorvane.Config.dev())


def bench_hooks():
    """The module's reference measurements (registered when QUORVANE_BENCH_HOOKS is set at import)."""
    import quorvane_bench
    return quorvane_bench


def peak_growth(fn) -> tuple[int, object]:
    """Bytes the process's resident high-water mark rose above its size before `fn()`."""
    def status(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))
    gc.collect()
    before = status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current size
    result = fn()
    return status("VmHWM:") - before, result


def bench_trades(client, hooks, rows: int, repeat: int) -> None:
    head(f"Trades decoded while they arrive: {rows} rows x {len(TRADE_HEADERS)} columns, TLS")
    method, method_df = client.stock_history_trade, client.stock_history_trade_df
    hooks.connect("bench@example.com", "bench-pass")
    records = hooks.fetch_trades(*TRADE_QUERY)
    frame = method_df(*TRADE_QUERY)
    assert len(frame) == rows, f"expected {rows} rows, got {len(frame)}"
    dicts = method(*TRADE_QUERY)
    pandas.testing.assert_frame_equal(frame, pandas.DataFrame(dicts), check_exact=True)
    assert hooks.records_to_dicts(records) == dicts
    del dicts
    columns = {c: frame[c].to_numpy().copy() for c in frame.columns}
    frame_bytes = int(frame.memory_usage(index=True, deep=True).sum())
    del frame

    measured = {"receive": hooks.receive_trades, "c_dicts": hooks.records_to_dicts,
                "ready_frame": pandas.DataFrame, "df": method_df, "dicts": method}
    argument = {"receive": TRADE_QUERY, "c_dicts": (records,), "ready_frame": (columns,),
                "df": TRADE_QUERY, "dicts": TRADE_QUERY}
    runs = {k: [] for k in measured}
    for _ in range(repeat):  # alternated, so a change of load touches all alike
        for k, fn in measured.items():
            runs[k].append(timed(lambda: fn(*argument[k]), 1)[0])
    t = {k: statistics.median(v) for k, v in runs.items()}
    rate = lambda k: rows / t[k]  # noqa: E731
    ratio = lambda a, b: statistics.median(rb / ra for ra, rb in zip(runs[a], runs[b]))  # noqa: E731

    row("receive only (the call, messages dropped)", f"{rate('receive') / 1e6:.2f} M rows/s")
    row("bare C loop: dicts from ready records", f"{rate('c_dicts') / 1e6:.2f} M rows/s")
    row("pandas.DataFrame from ready numpy columns", f"{rate('ready_frame') / 1e6:.2f} M rows/s")
    row("stock_history_trade_df", f"{rate('df') / 1e6:.2f} M rows/s")
    row("stock_history_trade (dicts)", f"{rate('dicts') / 1e6:.2f} M rows/s")
    r_df, r_dicts = ratio("df", "ready_frame"), ratio("dicts", "c_dicts")
    row("_df / frame from ready columns", f"{r_df:.2f}x", ">= 0.6x", r_df >= 0.6)
    row("dicts / bare C loop", f"{r_dicts:.2f}x", ">= 1.0x", r_dicts >= 1.0)
    row("_df / receive only", f"{ratio('df', 'receive'):.2f}x")
    growth, frame = peak_growth(lambda: method_df(*TRADE_QUERY))
    row("_df peak memory growth / frame size", f"{growth / frame_bytes:.2f}x", "<= 1.5x",
        growth <= 1.5 * frame_bytes)
    row("  frame size", f"{frame_bytes / 2**20:.0f} MiB")


# Peak growth a `_df` call may add beyond twice its frame: the reply's chunks in flight and the
# module's and pandas' fixed costs.
MESSAGES_ALLOWANCE = 16 << 20


def wall_and_cpu(fn) -> tuple[float, float]:
    """Wall time of `fn()` and the processor time this process spent meanwhile (all its
    threads; the fake runs in a process of its own)."""
    gc.collect()
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def bench_messages(client, messages: int, repeat: int) -> None:
    """A reply of one-row messages: per message costs (the decoding of each chunk, what the frame
    keeps of each until it is built) against the list of dicts on the same reply. The fake's
    sending of so many messages bounds both wall times, so the processor time the client spends
    tells the two apart."""
    head(f"Many small messages: stock_history_eod, {messages} messages of one row")
    method, method_df = client.stock_history_eod, client.stock_history_eod_df
    frame = method_df(*QUERY)
    assert len(frame) == messages, f"expected {messages} rows, got {len(frame)}"
    pandas.testing.assert_frame_equal(frame, pandas.DataFrame(method(*QUERY)), check_exact=True)
    frame_bytes = int(frame.memory_usage(index=True, deep=True).sum())
    del frame
    runs = {"df": [], "dicts": []}
    for _ in range(repeat):  # alternated, so a change of load touches both alike
        runs["df"].append(wall_and_cpu(lambda: method_df(*QUERY)))
        runs["dicts"].append(wall_and_cpu(lambda: method(*QUERY)))
    median = lambda k, i: statistics.median(r[i] for r in runs[k])  # noqa: E731
    ratio = lambda i: statistics.median(  # noqa: E731
        d[i] / f[i] for d, f in zip(runs["df"], runs["dicts"]))
    growth_df = peak_growth(lambda: method_df(*QUERY))[0]
    growth_dicts = peak_growth(lambda: method(*QUERY))[0]
    limit = 2 * frame_bytes + MESSAGES_ALLOWANCE
    row("stock_history_eod_df end to end", ms(median("df", 0)))
    row("stock_history_eod (dicts) end to end", ms(median("dicts", 0)))
    row("_df / dicts time (median; the fake bounds both)", f"{ratio(0):.2f}x")
    row("stock_history_eod_df processor time", ms(median("df", 1)))
    row("stock_history_eod (dicts) processor time", ms(median("dicts", 1)))
    row("_df / dicts processor time (median of runs)", f"{ratio(1):.2f}x", "<= 1.0x",
        ratio(1) <= 1.0)
    row("  frame size", f"{frame_bytes / 2**20:.1f} MiB")
    row("_df peak memory growth", f"{growth_df / 2**20:.1f} MiB",
        f"<= {limit / 2**20:.0f} MiB", growth_df <= limit)
    row("  (2x the frame + a fixed allowance)", f"{MESSAGES_ALLOWANCE / 2**20:.0f} MiB")
    row("dicts peak memory growth", f"{growth_dicts / 2**20:.1f} MiB")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=7, help="runs per measurement (median)")
    parser.add_argument("--greeks-calls", type=int, default=20_000, help="calls per timing run")
    parser.add_argument("--stream-events", type=int, default=50_000)
    parser.add_argument("--trade-rows", type=int, default=2_000_000)
    parser.add_argument("--messages", type=int, default=30_000, help="one-row reply messages")
    parser.add_argument("--small-queries", type=int, default=96, help="small queries per run")
    parser.add_argument("--only", choices=("dicts", "greeks", "stream", "trades", "messages",
                                           "small"),
                        help="run one part")
    args = parser.parse_args()

    if args.only in (None, "greeks"):
        bench_greeks(args.greeks_calls, args.repeat)
    if args.only == "greeks":
        return 0
    with tempfile.TemporaryDirectory(prefix="quorvane-bench-") as state:
        with FakeServices(state) as services, services.environment():
            hooks = bench_hooks()
            if args.only in (None, "stream"):
                bench_stream(services, hooks, args.stream_events, args.repeat)
            if args.only == "stream":
                return 0
            if args.only in (None, "trades"):
                services.kplx.script("GetStockHistoryTrade", trade_chunks(args.trade_rows))
                client = new_client()
                bench_trades(client, hooks, args.trade_rows, args.repeat)
                del client
            if args.only == "trades":
                return 0
            if args.only in (None, "messages"):
                services.kplx.script("GetStockHistoryEod", eod_chunks(args.messages, 1))
                client = new_client()
                bench_messages(client, args.messages, args.repeat)
                del client
            if args.only == "messages":
                return 0
            if args.only in (None, "small"):
                small = [57_600_000] * 2 + [1] * 14 + [20240102]
                services.kplx.script("GetStockHistoryEod", [chunk(EOD_HEADERS, [small] * 3)])
                client = new_client()
                bench_small(client, hooks, args.small_queries, args.repeat)
                del client
            if args.only == "small":
                return 0
            services.kplx.script("GetStockHistoryEod", eod_chunks(args.rows))
            client = new_client()
            client.stock_history_eod(*QUERY)  # warm-up: connection, the fake's encoding cache
            dicts = bench_dicts(client, args.rows, args.repeat)
            bench_frames(client, dicts, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
