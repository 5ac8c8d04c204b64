"""Runs a command against the fake services: `python -m fakes -- COMMAND ...`.

With tests/ on PYTHONPATH. Starts the login, historical and streaming fakes with a small demo
script (a few days of end-of-day data, a symbol list, some quotes and trades), points the library
at them through the environment, runs the command and stops the fakes; exits with the command's
status.
"""
from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from datetime import date, datetime, timezone

from . import harness as h
from .harness import FakeServices, Price, chunk
from .stream_wire import Code

EOD_HEADERS = ["ms_of_day", "ms_of_day2", "open", "high", "low", "close", "volume", "count",
               "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange",
               "ask", "ask_condition", "date"]
CLOSE_MS = 16 * 3600 * 1000


def _eod_row(day: date, open_, high, low, close, volume, count):
    cents = lambda v: Price(round(v * 100), 8)  # price type 8: two decimals
    return [CLOSE_MS, CLOSE_MS + 1234, cents(open_), cents(high), cents(low), cents(close),
            volume, count, 300, 3, cents(close - 0.01), 0, 200, 3, cents(close + 0.01), 0,
            int(day.strftime("%Y%m%d"))]


def demo_script(services: FakeServices) -> None:
    rows = [
        _eod_row(date(2024, 1, 2), 187.15, 188.44, 183.89, 185.64, 82488700, 1009074),
        _eod_row(date(2024, 1, 3), 184.22, 185.88, 183.43, 184.25, 58414500, 656853),
        _eod_row(date(2024, 1, 4), 182.15, 183.09, 180.88, 181.91, 71983600, 712029),
    ]
    kplx = services.kplx
    kplx.script("GetStockHistoryEod", [chunk(EOD_HEADERS, rows[:2]), chunk([], rows[2:])])
    kplx.script("GetStockListSymbols",
                [chunk(["symbol"], [["AAPL"], ["MSFT"], ["NVDA"]], compression="none")])
    kplx.script("*", [])  # any other query: an empty answer

    # The stream: every request is answered and its contract gets an id (AAPL: 1); once quotes
    # are asked for, a few quotes and trades of contract 1 follow.
    ticks = []
    for i, (bid, size) in enumerate([(18563, 300), (18562, 200), (18564, 100), (18565, 400)]):
        ms = 34200000 + 250 * i
        ticks.append(h.quote(1, ms_of_day=ms, bid_size=size, bid_exchange=3, bid=bid,
                             ask_size=200, ask_exchange=3, ask=bid + 2, price_type=8,
                             date=20240102))
        ticks.append(h.trade(1, ms_of_day=ms + 100, sequence=1000 + i, size=100, exchange=4,
                             price=bid + 1, price_type=8, date=20240102))
    services.wqtr.script(respond=0, assign_from=1, then=[h.wait_for(Code.QUOTE), *ticks])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    with tempfile.TemporaryDirectory(prefix="quorvane-fakes-") as state:
        with FakeServices(state) as services, services.environment():
            demo_script(services)
            started = datetime.now(timezone.utc).strftime("%H:%M:%S")
            print(f"[fakes {started}] login {services.login.url}, historical "
                  f"{services.kplx.target}, streaming {services.wqtr.host}:{services.wqtr.port}",
                  file=sys.stderr)
            try:
                return subprocess.run(command, timeout=600).returncode
            except subprocess.TimeoutExpired:
                print("[fakes] command timed out after 600 s", file=sys.stderr)
                return 124


if __name__ == "__main__":
    sys.exit(main())
