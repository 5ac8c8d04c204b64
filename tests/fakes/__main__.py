"""Runs a command against the fake services: `python -m fakes -- COMMAND ...`.

With tests/ on PYTHONPATH. Starts the login and historical fakes with a small demo script
(a few days of end-of-day data and a symbol list), points the library at them through the
environment, runs the command and stops the fakes; exits with the command's status.
"""
from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from datetime import date, datetime, timezone

from .harness import FakeServices, Price, chunk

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
                  f"{services.kplx.target}", file=sys.stderr)
            try:
                return subprocess.run(command, timeout=600).returncode
            except subprocess.TimeoutExpired:
                print("[fakes] command timed out after 600 s", file=sys.stderr)
                return 124


if __name__ == "__main__":
    sys.exit(main())
