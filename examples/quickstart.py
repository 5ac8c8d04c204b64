"""Quick start: log in, fetch end-of-day history as dicts and as a DataFrame, stream quotes for a
few seconds, compute greeks.

Run it with `make demo`, which starts local fake services and points the library at them through
the QUORVANE_* settings; against the real services, set your own credentials and settings.
"""
import os
import time

import quorvane

creds = quorvane.Credentials(os.environ.get("QUORVANE_EMAIL", "demo@example.com"),
                             os.environ.get("QUORVANE_PASSWORD", "demo-password"))
client = quorvane.Quorvane(creds, quorvane.Config.production())
print(client)

rows = client.stock_history_eod("AAPL", "20240102", "20240104")
print(f"\nstock_history_eod('AAPL', '20240102', '20240104'): {len(rows)} rows")
for row in rows:
    print(" ", row)

df = client.stock_history_eod_df("AAPL", "20240102", "20240104")
print("\nas a pandas DataFrame:")
print(df.to_string(index=False))

# The real-time stream: events are buffered and polled; prices arrive already scaled.
client.start_streaming()
client.subscribe_quotes("AAPL")
print("\nreal-time events for AAPL (3 seconds):")
deadline = time.monotonic() + 3
while time.monotonic() < deadline:
    event = client.next_event(timeout_ms=250)
    if event is not None:
        print(" ", event)
client.stop_streaming()

greeks = quorvane.all_greeks(spot=185.64, strike=185.0, rate=0.05, div_yield=0.005, tte=30 / 365,
                             option_price=4.20, is_call=True)
print("\nGreeks of a 30-day 185 call priced 4.20 on a spot of 185.64:")
for name, value in greeks.items():
    print(f"  {name:>10} = {value: .6f}")
