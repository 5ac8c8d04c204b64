"""The real-time stream: subscribe, poll events by kind, notice the end of the stream, stop.

Against the local fakes: PYTHONPATH=tests .venv/bin/python -m fakes -- .venv/bin/python
examples/streaming.py (as root: the fakes listen on port 443). They give AAPL contract id 1 and
send a few of its quotes and trades once quotes are asked for.
"""
import os
import time

import quorvane

creds = quorvane.Credentials(os.environ.get("QUORVANE_EMAIL", "demo@example.com"),
                             os.environ.get("QUORVANE_PASSWORD", "demo-password"))
client = quorvane.Quorvane(creds, quorvane.Config.production())

client.start_streaming()  # connects and logs in; events are queued from here on
stock = client.subscribe_quotes("AAPL")  # a request id; the answer is a "req_response" event
# Option contracts in the stream: expiration and strike are ints, the strike in thousandths.
option = client.subscribe_option_quotes("SPY", 20240119, True, 470000)
print(f"asked for AAPL quotes (request {stock}) and SPY 20240119 470 call quotes (request {option})")

names = {}  # contract id -> contract text, from "contract_assigned" events
deadline = time.monotonic() + 3
while time.monotonic() < deadline:
    # Short waits: Ctrl-C is seen only between calls.
    event = client.next_event(timeout_ms=250)
    if event is None:
        continue
    kind = event["kind"]
    if kind == "contract_assigned":
        names[event["id"]] = event["detail"]
    elif kind == "req_response":
        print(f"request {event['id']}: {event['detail']}")
    elif kind == "quote":
        print(f"{names.get(event['contract_id'])}: bid {event['bid']} ask {event['ask']}")
    elif kind == "trade":
        print(f"{names.get(event['contract_id'])}: {event['size']} at {event['price']}")
    elif kind == "disconnected":
        # The session is logged out (what follows depends on the reason: see the README's
        # stream section) and is never reconnected; is_streaming() stays True until
        # stop_streaming(), after which start_streaming() logs in afresh.
        print("stream ended:", event["detail"])
        break

client.stop_streaming()  # events still queued are dropped; shutdown() would keep them readable
print("streaming:", client.is_streaming())
