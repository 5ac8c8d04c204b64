"""What more than one test module uses: the client the end-to-end tests log in with, child
interpreters, a thread that shows when Python could not run, an argument that fails when used,
and the table of the stock and option list and snapshot queries.

Test modules take what they share from here, never from one another (test_layering checks it).
"""
import contextlib
import re
import subprocess
import sys
import threading
import time
import types

import pytest

import quorvane
from fakes.harness import Price, chunk

EMAIL, PASSWORD = "trader@example.com", "s3cret-pass"


def connect(config=None):
    """A client of the fakes (the `fakes` fixture), with the dev preset unless `config` is given."""
    return quorvane.Quorvane(quorvane.Credentials(EMAIL, PASSWORD), config or quorvane.Config.dev())


def run_python(code, *args, timeout, env=None, check=False, launcher=()):
    """Runs `code` in a child interpreter, `args` as its sys.argv[1:]; output captured as text.
    For what must not happen in this process: a blocked import, failing allocations, a limit.
    `launcher`: a command that runs the interpreter (e.g. prlimit and its options)."""
    return subprocess.run([*launcher, sys.executable, "-c", code, *args], capture_output=True,
                          text=True, timeout=timeout, env=env, check=check)


@contextlib.contextmanager
def python_pauses(shortest=0.05):
    """A Python thread spins through the block. Yields a list that holds, after the block, each
    stretch longer than `shortest` seconds in which that thread could not run, as (begin, end)
    in time.time() (the clock of the fakes' logs), the wait up to the block's end included."""
    pauses, running, stop = [], threading.Event(), threading.Event()

    def spin():
        last = time.time()
        while True:
            now = time.time()
            if now - last > shortest:
                pauses.append((last, now))
            last = now
            running.set()
            if stop.is_set():
                return

    spinner = threading.Thread(target=spin, daemon=True)
    spinner.start()
    assert running.wait(10)
    try:
        yield pauses
    finally:
        stop.set()
        spinner.join(10)


def paused_through(pauses, begin, end):
    """Whether one of `pauses` (python_pauses) covers all of [begin, end]."""
    return any(b <= begin and e >= end for b, e in pauses)


def inside_call(function, *args, timeout=30):
    """Calls `function(*args)` (a function of the extension module) on a daemon thread and
    returns (thread, outcome) once that thread is inside the call with the interpreter let go:
    `outcome` gets the call's result, or the exception it raised. The thread's profile hook
    marks the call as it begins, with nothing after the mark where the interpreter could switch
    threads before the call itself, which lets the interpreter go only where it waits: so a test
    acts on a call in progress rather than after a sleep."""
    inside, outcome = [False], []
    # A method made of a function is called as that function, which the hook then sees called.
    callee, receiver = ((function.__func__, (function.__self__,))
                        if isinstance(function, types.MethodType) else (function, ()))

    def mark(frame, event, arg):
        if event == "c_call" and arg is callee:
            inside[0] = True  # a store, not a call: no switch of threads before the call

    def run():
        sys.setprofile(mark)
        try:
            outcome.append(callee(*receiver, *args))
        except Exception as e:
            outcome.append(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    end = time.monotonic() + timeout
    while not inside[0]:
        assert time.monotonic() < end, f"{function.__name__} not called within {timeout} s"
        time.sleep(0.001)
    return thread, outcome


class Raises:
    """An argument that fails with the given error when converted to float or int, or when its
    items are read (it is a sequence of two)."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    __index__ = __float__

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise self.error


# For a child interpreter's code (os, threading and time imported): a daemon thread that counts
# its turns (`ticks[0]`), to show whether the interpreter stays free, and lets go every release of
# a client, which is held (QUORVANE_HOLD_RELEASE) until it does: it can only while the release
# leaves the interpreter free. Call `next_release()` before each release; `released[0]` counts the
# holds let go, each counted before it is let go, so that a release that has returned is counted.
# One thread for both, with a small stack, so that it takes little of an address-space limit; the
# directory is everyone's, for a child that changes its user.
HELD_RELEASES = """
import tempfile
hold = os.path.join(tempfile.mkdtemp(), "release")
os.chmod(os.path.dirname(hold), 0o777)
os.environ["QUORVANE_HOLD_RELEASE"] = hold
ticks, released = [0], [0]
def next_release():
    if os.path.exists(hold):
        os.remove(hold)
def tick():
    while True:
        ticks[0] += 1
        if os.path.exists(hold + ".held") and not os.path.exists(hold):
            released[0] += 1
            open(hold, "w").close()
        time.sleep(0.001)
threading.stack_size(256 << 10)
threading.Thread(target=tick, daemon=True).start()
threading.stack_size(0)
"""


def wire(text):
    """Bytes from hex pairs and "quoted" texts: wire('0a 04 "AAPL"') == b'\\x0a\\x04AAPL'."""
    out = bytearray()
    for token in re.findall(r'"[^"]*"|\S+', text):
        out += token[1:-1].encode() if token.startswith('"') else bytes.fromhex(token)
    return bytes(out)


# ---- the stock queries and the option list and snapshot queries -------------------------------
#
# One row per query: the method's arguments (names and values), the gRPC method it calls, the
# query message it must send (written by hand from the message layouts) and the reply it gets with
# the result that reply must give.

# The value fields of a greeks record, in their order.
GREEK_FIELDS = ["implied_volatility", "delta", "gamma", "theta", "vega", "rho", "iv_error",
                "vanna", "charm", "vomma", "veta", "speed", "zomma", "color", "ultima", "d1",
                "d2", "dual_delta", "dual_gamma", "epsilon", "lambda", "vera"]

# One reply row of each record kind and the dict it becomes (keys in their order).
OHLC = (["ms_of_day", "open", "high", "low", "close", "volume", "count", "date"],
        [34200000, Price(18523, 8), Price(18700, 8), Price(18400, 8), Price(18600, 8), 1000, 12,
         20240102],
        {"ms_of_day": 34200000, "open": 185.23, "high": 187.0, "low": 184.0, "close": 186.0,
         "volume": 1000, "count": 12, "date": 20240102})
TRADE = (["ms_of_day", "sequence", "condition", "size", "exchange", "price", "condition_flags",
          "price_flags", "volume_type", "records_back", "date"],
         [34200000, 7, 1, 100, 4, Price(18523, 8), 2, 3, 5, 6, 20240102],
         {"ms_of_day": 34200000, "sequence": 7, "condition": 1, "size": 100, "exchange": 4,
          "price": 185.23, "price_raw": 18523, "price_type": 8, "condition_flags": 2,
          "price_flags": 3, "volume_type": 5, "records_back": 6, "date": 20240102})
QUOTE = (["ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
          "ask_exchange", "ask", "ask_condition", "date"],
         [34200000, 10, 1, Price(18522, 8), 3, 12, 2, Price(18524, 8), 4, 20240102],
         {"ms_of_day": 34200000, "bid_size": 10, "bid_exchange": 1, "bid": 185.22,
          "bid_condition": 3, "ask_size": 12, "ask_exchange": 2, "ask": 185.24,
          "ask_condition": 4, "date": 20240102})
MARKET_VALUE = (["ms_of_day", "market_cap", "shares_outstanding", "enterprise_value",
                 "book_value", "free_float", "date"],
                [0, 3_000_000_000_000, 15_000_000_000, 3_100_000_000_000, 60_000_000_000,
                 14_900_000_000, 20240102],
                {"ms_of_day": 0, "market_cap": 3_000_000_000_000,
                 "shares_outstanding": 15_000_000_000, "enterprise_value": 3_100_000_000_000,
                 "book_value": 60_000_000_000, "free_float": 14_900_000_000, "date": 20240102})
EOD = (["ms_of_day", "open", "close", "date"],
       [57600000, Price(18523, 8), Price(18600, 8), 20240102],
       {"ms_of_day": 57600000, "open": 185.23, "high": 0.0, "low": 0.0, "close": 186.0,
        "volume": 0, "count": 0, "bid": 0.0, "ask": 0.0, "date": 20240102})
TRADE_QUOTE = (["ms_of_day", "sequence", "condition", "size", "exchange", "price", "bid_size",
                "bid", "ask_size", "ask", "quote_price_type", "date"],
               [34200000, 7, 1, 100, 4, Price(18523, 8), 10, Price(18522, 8), 12,
                Price(18524, 8), 8, 20240102],
               {"ms_of_day": 34200000, "sequence": 7, "condition": 1, "size": 100,
                "exchange": 4, "price": 185.23, "bid": 185.22, "bid_size": 10, "ask": 185.24,
                "ask_size": 12, "date": 20240102})
OPEN_INTEREST = (["ms_of_day", "open_interest", "date"], [21600000, 4321, 20240102],
                 {"ms_of_day": 21600000, "open_interest": 4321, "date": 20240102})
IV = (["ms_of_day", "implied_volatility", "iv_error", "date"], [34200000, 25, 1, 20240102],
      {"ms_of_day": 34200000, "implied_volatility": 25.0, "iv_error": 1.0, "date": 20240102})
GREEKS = (["ms_of_day", "implied_volatility", "delta", "gamma", "vanna", "date"],
          [34200000, 25, 1, 2, 3, 20240102],
          {"ms_of_day": 34200000, "implied_volatility": 25.0, "delta": 1.0, "gamma": 2.0,
           "theta": 0.0, "vega": 0.0, "rho": 0.0, "iv_error": 0.0, "date": 20240102,
           **{k: 0.0 for k in GREEK_FIELDS[7:]}, "vanna": 3.0})
CONTRACT = (["root", "expiration", "strike", "right", "strike_price_type"],
            ["AAPL", 20240119, 150000, 67, 10],
            {"root": "AAPL", "expiration": 20240119, "strike": 150000, "right": 67,
             "strike_price_type": 10})


def records(kind):
    headers, row, result = kind
    return [chunk(headers, [row])], [result]


def texts(column, cells, result):
    return [chunk([column], [[c] for c in cells])], result


SESSION = '"09:30:00" {} 08 "16:00:00"'  # the fixed time window after its first tag
OPTION = {"symbol": "AAPL", "expiration": "20240119", "strike": "150", "right": "P"}
OPTION_QUERY = '0a 18 0a 04 "AAPL" 12 08 "20240119" 1a 03 "150" 22 01 "P" 12 08 "20240119"'
NO_OPTION = {"symbol": "", "expiration": "", "strike": "", "right": ""}


def query(name, args, rpc, params, reply):
    return pytest.param(name, args, rpc, wire(params), *reply, id=name)


STOCK_OPTION_QUERIES = [
    query("stock_list_symbols", {}, "GetStockListSymbols", "",
          texts("symbol", ["AAPL", None, "MSFT"], ["AAPL", "MSFT"])),
    query("stock_list_dates", {"request_type": "trade", "symbol": "AAPL"}, "GetStockListDates",
          '0a 05 "trade" 12 04 "AAPL"',
          texts("date", [20240102, Price(12345, 8)], ["20240102", "123.45"])),
    query("stock_snapshot_ohlc", {"symbols": ["AAPL", "MSFT", "AAPL"]}, "GetStockSnapshotOhlc",
          '0a 04 "AAPL" 0a 04 "MSFT" 0a 04 "AAPL" 12 03 "nqb"', records(OHLC)),
    query("stock_snapshot_trade", {"symbols": ["aapl", ""]}, "GetStockSnapshotTrade",
          '0a 04 "aapl" 0a 00 12 03 "nqb"', records(TRADE)),
    query("stock_snapshot_quote", {"symbols": ("AAPL",)}, "GetStockSnapshotQuote",
          '0a 04 "AAPL" 12 03 "nqb"', records(QUOTE)),
    query("stock_snapshot_market_value", {"symbols": []}, "GetStockSnapshotMarketValue",
          '12 03 "nqb"', records(MARKET_VALUE)),
    query("stock_history_eod", {"symbol": "AAPL", "start_date": "20240102",
                                "end_date": "20240103"}, "GetStockHistoryEod",
          '0a 04 "AAPL" 12 08 "20240102" 1a 08 "20240103"', records(EOD)),
    query("stock_history_ohlc", {"symbol": "AAPL", "date": "20240102", "interval": "60000"},
          "GetStockHistoryOhlc",
          '0a 04 "AAPL" 12 08 "20240102" 1a 02 "1m" 22 08 ' + SESSION.format("2a") +
          ' 32 03 "nqb"', records(OHLC)),
    query("stock_history_ohlc_range", {"symbol": "AAPL", "start_date": "20240102",
                                       "end_date": "20240103", "interval": "3600001"},
          "GetStockHistoryOhlc",
          '0a 04 "AAPL" 1a 02 "1h" 22 08 ' + SESSION.format("2a") +
          ' 32 03 "nqb" 3a 08 "20240102" 42 08 "20240103"', records(OHLC)),
    query("stock_history_trade", {"symbol": "AAPL", "date": "20240102"}, "GetStockHistoryTrade",
          '0a 04 "AAPL" 12 08 "20240102" 1a 08 ' + SESSION.format("22") + ' 2a 03 "nqb"',
          records(TRADE)),
    query("stock_history_quote", {"symbol": "AAPL", "date": "20240102", "interval": "+101"},
          "GetStockHistoryQuote",
          '0a 04 "AAPL" 12 08 "20240102" 1a 05 "500ms" 22 08 ' + SESSION.format("2a") +
          ' 32 03 "nqb"', records(QUOTE)),
    query("stock_history_trade_quote", {"symbol": "", "date": "20240102"},
          "GetStockHistoryTradeQuote",
          '12 08 "20240102" 1a 08 ' + SESSION.format("22") + ' 32 03 "nqb"',
          records(TRADE_QUOTE)),
    query("stock_at_time_trade", {"symbol": "AAPL", "start_date": "20240103",
                                  "end_date": "20240102", "time_of_day": "10:00:00"},
          "GetStockAtTimeTrade",
          '0a 04 "AAPL" 12 08 "20240103" 1a 08 "20240102" 22 08 "10:00:00" 2a 03 "nqb"',
          records(TRADE)),
    query("stock_at_time_quote", {"symbol": "A", "start_date": "20240102",
                                  "end_date": "20240103", "time_of_day": ""},
          "GetStockAtTimeQuote",
          '0a 01 "A" 12 08 "20240102" 1a 08 "20240103" 2a 03 "nqb"', records(QUOTE)),
    query("option_list_symbols", {}, "GetOptionListSymbols", "",
          texts("symbol", ["SPXW", "AAPL", "SPXW"], ["SPXW", "AAPL", "SPXW"])),
    query("option_list_dates", {"request_type": "", "symbol": "AAPL", "expiration": "2024-01-19",
                                "strike": "", "right": ""}, "GetOptionListDates",
          '12 16 0a 04 "AAPL" 12 0a "2024-01-19" 1a 00 22 00 1a 0a "2024-01-19"',
          texts("date", [20240102, None, 20240103], ["20240102", "20240103"])),
    query("option_list_expirations", {"symbol": ""}, "GetOptionListExpirations", "0a 00",
          texts("expiration", [20240119, -5], ["20240119", "-5"])),
    query("option_list_strikes", {"symbol": "AAPL", "expiration": "20240119"},
          "GetOptionListStrikes", '0a 04 "AAPL" 12 08 "20240119"',
          texts("strike", [Price(15, 10), Price(155, 9), Price(5, 8)], ["15", "15.5", "0.05"])),
    query("option_list_contracts", {"request_type": "trade", "symbol": "AAPL",
                                    "date": "20240102"}, "GetOptionListContracts",
          '0a 05 "trade" 12 04 "AAPL" 1a 08 "20240102"', records(CONTRACT)),
    query("option_snapshot_ohlc", OPTION, "GetOptionSnapshotOhlc", OPTION_QUERY, records(OHLC)),
    query("option_snapshot_trade", OPTION, "GetOptionSnapshotTrade", OPTION_QUERY,
          records(TRADE)),
    query("option_snapshot_quote", OPTION, "GetOptionSnapshotQuote", OPTION_QUERY,
          records(QUOTE)),
    query("option_snapshot_open_interest", OPTION, "GetOptionSnapshotOpenInterest", OPTION_QUERY,
          records(OPEN_INTEREST)),
    query("option_snapshot_market_value", NO_OPTION, "GetOptionSnapshotMarketValue",
          "0a 04 1a 00 22 00", records(MARKET_VALUE)),
    query("option_snapshot_greeks_implied_volatility", OPTION,
          "GetOptionSnapshotGreeksImpliedVolatility", OPTION_QUERY, records(IV)),
    query("option_snapshot_greeks_all", OPTION, "GetOptionSnapshotGreeksAll", OPTION_QUERY,
          records(GREEKS)),
    query("option_snapshot_greeks_first_order", OPTION, "GetOptionSnapshotGreeksFirstOrder",
          OPTION_QUERY, records(GREEKS)),
    query("option_snapshot_greeks_second_order", OPTION, "GetOptionSnapshotGreeksSecondOrder",
          OPTION_QUERY, records(GREEKS)),
    query("option_snapshot_greeks_third_order", NO_OPTION, "GetOptionSnapshotGreeksThirdOrder",
          "0a 04 1a 00 22 00", records(GREEKS)),
]
# The DataFrame variants, declared after every query method.
FRAME_VARIANTS = ["stock_history_eod_df", "stock_history_ohlc_df", "stock_history_trade_df",
                  "stock_history_quote_df"]
