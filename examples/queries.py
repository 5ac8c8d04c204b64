"""Historical queries: the argument conventions, and a loop over days that tells a day without
data from an outage.

Against the local fakes: PYTHONPATH=tests .venv/bin/python -m fakes -- .venv/bin/python
examples/queries.py (as root: the fakes listen on port 443). They answer stock_history_eod and
stock_list_symbols with demo data and every other query with an empty reply.
"""
import os

import quorvane


def is_outage(error: RuntimeError) -> bool:
    """Whether a query failed because the historical service could not be reached (worth a retry
    later: the client reconnects by itself on the next call), rather than because the service
    refused this one query."""
    text = str(error)
    if "cannot open a socket: " in text:
        return False  # this process is out of descriptors: not the service's doing
    return (text.startswith("gRPC transport error: ")
            or "'The service is currently unavailable'" in text
            or "Service was not ready: " in text)


creds = quorvane.Credentials(os.environ.get("QUORVANE_EMAIL", "demo@example.com"),
                             os.environ.get("QUORVANE_PASSWORD", "demo-password"))
client = quorvane.Quorvane(creds, quorvane.Config.production())

# Dates are "YYYYMMDD" texts; the records carry them as ints.
eod = client.stock_history_eod("AAPL", "20240102", "20240104")
print("closes:", {row["date"]: row["close"] for row in eod})

# A plain count of milliseconds is rounded up to the next interval the service knows ("60000"
# goes out as "1m"); a text such as "5m" goes out unchanged.
bars = client.stock_history_ohlc("AAPL", "20240102", "60000")
print("one-minute bars:", len(bars))

# The option contract of the history methods: four texts, sent exactly as given. The client does
# not convert the strike: pass it as the service writes it, e.g. as option_list_strikes gives it.
strikes = client.option_list_strikes("SPY", "20240119")
print("SPY 20240119 strikes:", strikes)
for strike in strikes[:1]:
    trades = client.option_history_trade("SPY", "20240119", strike, "C", "20240102")
    print(f"SPY 20240119 {strike} C trades:", len(trades))

# The list queries return texts.
print("symbols:", client.stock_list_symbols())

# A day without data is an empty list; a bad date fails before anything is sent.
for day in ["20240102", "20240103", "2024-01-04"]:
    try:
        rows = client.stock_history_trade("AAPL", day)
    except ValueError as error:
        print(f"{day}: not asked ({error})")
        continue
    except RuntimeError as error:
        if is_outage(error):
            print(f"{day}: service unreachable, stopping here ({error})")
            break
        print(f"{day}: refused by the service ({error})")
        continue
    print(f"{day}: {len(rows)} trades" if rows else f"{day}: no data")
