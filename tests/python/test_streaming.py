"""End to end: the real-time stream of the Quorvane class against the streaming fake."""
from __future__ import annotations

import threading
import time

import pytest

import quorvane
from fakes import harness as h
from fakes.harness import DEFAULT_PERMISSIONS, Price, chunk
from fakes.stream_wire import Code, contract, option
from support import EMAIL, PASSWORD, connect, inside_call, paused_through, python_pauses

pytestmark = pytest.mark.timeout(90)

NOT_STARTED = "streaming not started -- call start_streaming() first"
AAPL = contract("AAPL")
SPY_CALL = option("SPY", 20240119, True, 470000)
SPY_TEXT = "SPY OPTION 20240119 C 470000"
QUOTE_KEYS = ["kind", "contract_id", "ms_of_day", "bid_size", "bid_exchange", "bid",
              "bid_condition", "ask_size", "ask_exchange", "ask", "ask_condition", "date"]
TRADE_KEYS = ["kind", "contract_id", "ms_of_day", "sequence", "condition", "size", "exchange",
              "price", "price_raw", "price_type", "condition_flags", "price_flags", "volume_type",
              "records_back", "date"]
OHLCVC_KEYS = ["kind", "contract_id", "ms_of_day", "open", "high", "low", "close", "volume",
               "count", "date"]

STREAMING_METHODS = [
    ("start_streaming", ""), ("start_streaming_no_ohlcvc", ""), ("is_streaming", ""),
    ("subscribe_quotes", ", symbol"), ("subscribe_trades", ", symbol"),
    ("subscribe_open_interest", ", symbol"),
    ("subscribe_option_quotes", ", symbol, exp_date, is_call, strike"),
    ("subscribe_option_trades", ", symbol, exp_date, is_call, strike"),
    ("subscribe_option_open_interest", ", symbol, exp_date, is_call, strike"),
    ("subscribe_full_trades", ", sec_type"),
    ("unsubscribe_quotes", ", symbol"), ("unsubscribe_trades", ", symbol"),
    ("unsubscribe_open_interest", ", symbol"),
    ("unsubscribe_option_quotes", ", symbol, exp_date, is_call, strike"),
    ("unsubscribe_option_trades", ", symbol, exp_date, is_call, strike"),
    ("contract_map", ""), ("contract_lookup", ", id"), ("active_subscriptions", ""),
    ("next_event", ", timeout_ms"), ("stop_streaming", ""), ("shutdown", ""),
]


DOCS = {
    "start_streaming": "Start WQTR streaming. Events are buffered; poll with ``next_event()``.",
    "start_streaming_no_ohlcvc": "Start WQTR streaming with OHLCVC derivation disabled.",
    "is_streaming": "Whether the streaming connection is active.",
    "subscribe_quotes": "Subscribe to quote data for a stock symbol.",
    "subscribe_trades": "Subscribe to trade data for a stock symbol.",
    "subscribe_open_interest": "Subscribe to open interest data for a stock symbol.",
    "subscribe_option_quotes": "Subscribe to quote data for an option contract.",
    "subscribe_option_trades": "Subscribe to trade data for an option contract.",
    "subscribe_option_open_interest": "Subscribe to open interest data for an option contract.",
    "subscribe_full_trades": "Subscribe to all trades for a security type (full trade stream).",
    "unsubscribe_quotes": "Unsubscribe from quote data for a stock symbol.",
    "unsubscribe_trades": "Unsubscribe from trade data for a stock symbol.",
    "unsubscribe_open_interest": "Unsubscribe from open interest data for a stock symbol.",
    "unsubscribe_option_quotes": "Unsubscribe from quote data for an option contract.",
    "unsubscribe_option_trades": "Unsubscribe from trade data for an option contract.",
    "contract_map": "Get the current contract map (server-assigned IDs -> contract strings).",
    "contract_lookup": "Look up a single contract by its server-assigned ID.",
    "active_subscriptions": "Get a snapshot of currently active subscriptions.",
    "stop_streaming": "Stop streaming (historical remains active).",
    "shutdown": "Shut down everything (streaming + drop historical).",
}


@pytest.fixture
def client(fakes):
    c = connect()
    yield c
    c.stop_streaming()


def control(kind, detail=None, id=None):
    return {"kind": kind, "detail": detail, "id": id}


def take(client, count, timeout=30.0):
    """The next `count` events; fails when they do not come in time (a bound for events that
    are due, generous for a loaded machine)."""
    events = []
    deadline = time.monotonic() + timeout
    while len(events) < count:
        left = deadline - time.monotonic()
        assert left > 0, f"only {len(events)} of {count} events in {timeout} s: {events}"
        event = client.next_event(max(1, int(left * 1000)))
        if event is not None:
            events.append(event)
    return events


def wait_for_contract(client, contract_id, timeout=30.0):
    """Returns once the I/O thread has read the assignment of `contract_id` (and so every frame
    before it); fails when that does not happen in time."""
    deadline = time.monotonic() + timeout
    while client.contract_lookup(contract_id) is None:
        assert time.monotonic() < deadline, f"contract {contract_id} not assigned in {timeout} s"
        time.sleep(0.01)


def assert_no_queue(client):
    with pytest.raises(RuntimeError) as info:
        client.next_event(0)
    assert str(info.value) == NOT_STARTED  # no prefix here


def start(client, method="start_streaming"):
    getattr(client, method)()
    assert take(client, 1) == [control("login_success", DEFAULT_PERMISSIONS)]


# ---- the class surface and calls without a stream --------------------------------------------

def test_streaming_methods_come_first_with_their_signatures():
    names = [n for n in quorvane.Quorvane.__dict__ if not n.startswith("__")]
    assert names[:len(STREAMING_METHODS)] == [n for n, _ in STREAMING_METHODS]
    assert names[len(STREAMING_METHODS)] == "stock_list_symbols"
    for name, params in STREAMING_METHODS:
        method = getattr(quorvane.Quorvane, name)
        assert method.__text_signature__ == f"($self{params})"
    for name, doc in DOCS.items():
        assert getattr(quorvane.Quorvane, name).__doc__ == doc, name
    assert quorvane.Quorvane.next_event.__doc__.splitlines() == [
        "Poll for the next WQTR event.", "", "Args:",
        "    timeout_ms: Maximum time to wait in milliseconds.", "", "Returns:",
        "    A dict with ``kind`` key indicating event type, or ``None`` if timeout.",
        "    Raises ``RuntimeError`` if streaming has not been started."]


FORWARDING_CALLS = [
    ("subscribe_quotes", ("AAPL",)), ("subscribe_trades", ("AAPL",)),
    ("subscribe_open_interest", ("AAPL",)),
    ("subscribe_option_quotes", ("SPY", 20240119, True, 470000)),
    ("subscribe_option_trades", ("SPY", 20240119, True, 470000)),
    ("subscribe_option_open_interest", ("SPY", 20240119, False, 470000)),
    ("subscribe_full_trades", ("stock",)),
    ("unsubscribe_quotes", ("AAPL",)), ("unsubscribe_trades", ("AAPL",)),
    ("unsubscribe_open_interest", ("AAPL",)),
    ("unsubscribe_option_quotes", ("SPY", 20240119, True, 470000)),
    ("unsubscribe_option_trades", ("SPY", 20240119, True, 470000)),
    ("contract_map", ()), ("contract_lookup", (1,)), ("active_subscriptions", ()),
]


def test_calls_without_a_stream(client, fakes):
    assert not client.is_streaming()
    for name, args in FORWARDING_CALLS:
        with pytest.raises(RuntimeError) as info:
            getattr(client, name)(*args)
        assert str(info.value) == f"WQTR connection error: {NOT_STARTED}", name
    assert_no_queue(client)
    for _ in range(2):
        client.stop_streaming()
        client.shutdown()
    assert not client.is_streaming()
    assert repr(client) == "Quorvane(historical=connected, streaming=none)"
    # Connections only: an earlier test's connection may still log its end after the reset.
    assert fakes.wqtr.events("connected") == []  # nothing connected to the streaming server


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.next_event(-1), OverflowError, "argument 'timeout_ms': "),
    (lambda c: c.next_event(2**64), OverflowError, "argument 'timeout_ms': "),
    (lambda c: c.next_event(1.5), TypeError,
     "argument 'timeout_ms': 'float' object cannot be interpreted as an integer"),
    (lambda c: c.next_event(), TypeError,
     "next_event() missing 1 required positional argument: 'timeout_ms'"),
    (lambda c: c.contract_lookup(2**31), OverflowError, "argument 'id': "),
    (lambda c: c.subscribe_quotes(5), TypeError,
     "argument 'symbol': 'int' object is not an instance of 'str'"),
    (lambda c: c.subscribe_option_quotes("SPY", 20240119, 1, 470000), TypeError,
     "argument 'is_call': 'int' object cannot be converted to 'PyBool'"),
    (lambda c: c.subscribe_option_trades("SPY", 2**31, True, 1), OverflowError,
     "argument 'exp_date': "),
    (lambda c: c.subscribe_full_trades("Rate"), ValueError,
     'unknown sec_type: "RATE" (expected STOCK, OPTION, or INDEX)'),
    (lambda c: c.subscribe_full_trades(" STOCK"), ValueError,
     'unknown sec_type: " STOCK" (expected STOCK, OPTION, or INDEX)'),
    (lambda c: c.subscribe_full_trades('a"b\\c\n'), ValueError,
     'unknown sec_type: "A\\"B\\\\C\\n" (expected STOCK, OPTION, or INDEX)'),
    (lambda c: c.subscribe_full_trades("stra\u00dfe"), ValueError,
     'unknown sec_type: "STRASSE" (expected STOCK, OPTION, or INDEX)'),
])
def test_argument_errors_come_before_the_stream_is_asked(client, call, error, message):
    with pytest.raises(error) as info:
        call(client)
    assert str(info.value).startswith(message)


# ---- a running stream ------------------------------------------------------------------------

def test_subscriptions_reach_the_server_and_its_answers_come_back(client, fakes):
    fakes.wqtr.script(respond=0, assign_from=100)
    start(client)
    assert client.is_streaming()
    assert repr(client) == "Quorvane(historical=connected, streaming=connected)"
    [creds] = fakes.wqtr.received(Code.CREDENTIALS)
    assert creds.credentials() == (EMAIL, PASSWORD)

    ids = [client.subscribe_quotes("AAPL"), client.subscribe_trades("AAPL"),
           client.subscribe_open_interest("AAPL"),
           client.subscribe_option_quotes("SPY", 20240119, True, 470000),
           client.subscribe_option_trades(symbol="SPY", exp_date=20240119, is_call=True,
                                          strike=470000),
           client.subscribe_option_open_interest("SPY", 20240119, False, -5)]
    assert ids == [1, 2, 3, 4, 5, 6]
    spy_put = option("SPY", 20240119, False, -5)
    fakes.wqtr.wait_received(Code.OPEN_INTEREST, 2)
    requests = [f.request() for f in fakes.wqtr.received() if f.code != Code.CREDENTIALS]
    assert requests == [
        {"kind": "Quote", "req_id": 1, "contract": AAPL, "subscribe": True},
        {"kind": "Trade", "req_id": 2, "contract": AAPL, "subscribe": True},
        {"kind": "OpenInterest", "req_id": 3, "contract": AAPL, "subscribe": True},
        {"kind": "Quote", "req_id": 4, "contract": SPY_CALL, "subscribe": True},
        {"kind": "Trade", "req_id": 5, "contract": SPY_CALL, "subscribe": True},
        {"kind": "OpenInterest", "req_id": 6, "contract": spy_put, "subscribe": True},
    ]

    events = take(client, 9)
    assert events == [
        control("contract_assigned", "AAPL STOCK", 100), control("req_response", "Subscribed", 1),
        control("req_response", "Subscribed", 2), control("req_response", "Subscribed", 3),
        control("contract_assigned", SPY_TEXT, 101), control("req_response", "Subscribed", 4),
        control("req_response", "Subscribed", 5),
        control("contract_assigned", "SPY OPTION 20240119 P -5", 102),
        control("req_response", "Subscribed", 6),
    ]
    assert all(list(e) == ["kind", "detail", "id"] for e in events)
    assert client.contract_map() == {100: "AAPL STOCK", 101: SPY_TEXT,
                                     102: "SPY OPTION 20240119 P -5"}
    assert client.contract_lookup(101) == SPY_TEXT
    assert client.contract_lookup(id=7) is None
    assert client.active_subscriptions() == [
        {"kind": "Quote", "contract": "AAPL STOCK"}, {"kind": "Trade", "contract": "AAPL STOCK"},
        {"kind": "OpenInterest", "contract": "AAPL STOCK"},
        {"kind": "Quote", "contract": SPY_TEXT}, {"kind": "Trade", "contract": SPY_TEXT},
        {"kind": "OpenInterest", "contract": "SPY OPTION 20240119 P -5"},
    ]
    assert client.next_event(0) is None


def quote_event(cid, ms, bid, ask, date=20240102, **rest):
    event = dict(kind="quote", contract_id=cid, ms_of_day=ms, bid_size=0, bid_exchange=0,
                 bid=bid, bid_condition=0, ask_size=0, ask_exchange=0, ask=ask, ask_condition=0,
                 date=date)
    event.update(rest)
    return event


def trade_event(cid, ms, price, price_raw, price_type, **rest):
    event = dict(kind="trade", contract_id=cid, ms_of_day=ms, sequence=0, condition=0, size=0,
                 exchange=0, price=price, price_raw=price_raw, price_type=price_type,
                 condition_flags=0, price_flags=0, volume_type=0, records_back=0,
                 date=20240102)
    event.update(rest)
    return event


SESSION = [
    h.assign(7, AAPL),
    h.quote(7, ms_of_day=34200000, bid_size=3, bid_exchange=1, bid=12345, bid_condition=2,
            ask_size=4, ask_exchange=5, ask=12350, ask_condition=6, price_type=8, date=20240102),
    h.quote(7, ms_of_day=34200100, bid_size=3, bid_exchange=1, bid=12340, bid_condition=2,
            ask_size=4, ask_exchange=5, ask=12350, ask_condition=6, price_type=8, date=20240102),
    h.quote(7, ms_of_day=34200200, bid=-7, ask=9, price_type=0, date=20240102),
    h.trade(7, ms_of_day=34200300, sequence=11, ext_condition1=91, ext_condition4=94,
            condition=1, size=100, exchange=4, price=1055, condition_flags=2, price_flags=3,
            volume_type=1, records_back=0, price_type=25, date=20240102),
    h.open_interest(7, ms_of_day=34200400, open_interest=1500, date=20240102),
    h.ohlcvc(7, ms_of_day=34200500, open=10000, high=10500, low=9900, close=10400, volume=1000,
             count=10, price_type=8, date=20240102),
    h.trade(7, ms_of_day=34200600, size=50, price=10600, price_type=8, date=20240102),
    h.market_open(),
    h.raw_frame(Code.QUOTE),                      # no tick: raw data
    h.raw_frame(Code.OHLCVC, b"\xff\xaa"),        # only ignored nibbles: raw data too
    h.raw_frame(Code.CONTRACT, b"\x00\x00\x00"),  # malformed: an error event
    h.server_error("maintenance soon"),
    h.req_response(9, 2),
    h.market_close(),
]


@pytest.mark.parametrize("method", ["start_streaming", "start_streaming_no_ohlcvc"])
def test_events_arrive_in_order_with_scaled_prices(client, fakes, method):
    fakes.wqtr.script(then=[h.wait_for(Code.QUOTE), *SESSION])
    start(client, method)
    client.subscribe_quotes("AAPL")
    derived_bar = dict(kind="ohlcvc", contract_id=7, ms_of_day=34200600, open=100.0, high=106.0,
                       low=99.0, close=106.0, volume=1050, count=11, date=20240102)
    expected = [
        control("contract_assigned", "AAPL STOCK", 7),
        quote_event(7, 34200000, 123.45, 123.5, bid_size=3, bid_exchange=1, bid_condition=2,
                    ask_size=4, ask_exchange=5, ask_condition=6),
        quote_event(7, 34200100, 123.4, 123.5, bid_size=3, bid_exchange=1, bid_condition=2,
                    ask_size=4, ask_exchange=5, ask_condition=6),
        quote_event(7, 34200200, 0.0, 0.0),  # price type 0: no prices
        trade_event(7, 34200300, 1055e9, 1055, 25, sequence=11, condition=1, size=100,
                    exchange=4, condition_flags=2, price_flags=3, volume_type=1),
        dict(kind="open_interest", contract_id=7, ms_of_day=34200400, open_interest=1500,
             date=20240102),
        dict(kind="ohlcvc", contract_id=7, ms_of_day=34200500, open=100.0, high=105.0, low=99.0,
             close=104.0, volume=1000, count=10, date=20240102),
        trade_event(7, 34200600, 106.0, 10600, 8, size=50),
        *([derived_bar] if method == "start_streaming" else []),
        control("market_open"),
        dict(kind="raw_data", code=21, payload=b""),
        dict(kind="raw_data", code=24, payload=b"\xff\xaa"),
        control("error", "failed to parse CONTRACT message: WQTR protocol error: "
                         "CONTRACT payload too short: 3 bytes"),
        control("server_error", "maintenance soon"),
        control("req_response", "MaxStreamsReached", 9),
        control("market_close"),
    ]
    events = take(client, len(expected))
    assert events == expected
    for event in events:  # key order as documented
        keys = {"quote": QUOTE_KEYS, "trade": TRADE_KEYS, "ohlcvc": OHLCVC_KEYS}.get(event["kind"])
        if keys:
            assert list(event) == keys
    assert type(events[1]["bid"]) is float and type(events[4]["price_raw"]) is int
    assert client.contract_map() == {}  # emptied by market open and close
    assert client.next_event(0) is None


def test_full_trades_unsubscribe_and_request_ids(client, fakes):
    start(client)
    assert client.subscribe_full_trades("option") == 1
    assert client.subscribe_quotes("aapl") == 2      # the symbol goes out unchanged
    assert client.subscribe_quotes("aapl") == 3
    assert client.unsubscribe_quotes("aapl") == 4    # removes both entries
    assert client.unsubscribe_option_trades("SPY", 20240119, True, 470000) == 5  # never subscribed
    assert client.subscribe_full_trades("INDEX") == 6
    assert client.active_subscriptions() == []
    fakes.wqtr.wait_received(Code.TRADE, 2)
    frames = fakes.wqtr.wait_received(Code.REMOVE_TRADE)
    got = [(f.code, f.payload.hex()) for f in fakes.wqtr.received() if f.code != Code.CREDENTIALS]
    lower = contract("aapl")
    assert got[0] == (Code.TRADE, "0000000101")
    assert [f.request() for f in fakes.wqtr.received()[2:5]] == [
        {"kind": "Quote", "req_id": 2, "contract": lower, "subscribe": True},
        {"kind": "Quote", "req_id": 3, "contract": lower, "subscribe": True},
        {"kind": "Quote", "req_id": 4, "contract": lower, "subscribe": False},
    ]
    assert frames[0].request() == {"kind": "Trade", "req_id": 5, "contract": SPY_CALL,
                                   "subscribe": False}
    assert got[-1] == (Code.TRADE, "0000000602")


def test_symbol_too_long_is_refused_and_nothing_sent(client, fakes):
    start(client)
    with pytest.raises(RuntimeError) as info:
        client.subscribe_quotes("X" * 17)
    assert str(info.value) == "WQTR protocol error: contract root too long: 17 bytes (max 16)"
    assert client.subscribe_quotes("Y" * 16) >= 1
    [frame] = fakes.wqtr.wait_received(Code.QUOTE)
    assert frame.request()["contract"] == contract("Y" * 16)
    assert client.active_subscriptions() == [{"kind": "Quote", "contract": "Y" * 16 + " STOCK"}]


def test_server_disconnect_then_end_of_stream(client, fakes):
    fakes.wqtr.script(then=[h.disconnect(15), h.close()])
    start(client)
    assert take(client, 2) == [control("disconnected", "ServerRestarting"),
                               control("disconnected", "Unspecified")]
    with pytest.raises(RuntimeError) as info:
        client.subscribe_quotes("AAPL")
    assert str(info.value) == "WQTR connection error: not authenticated"
    assert client.is_streaming()  # the client stays in place until stopped
    assert repr(client) == "Quorvane(historical=connected, streaming=connected)"
    with pytest.raises(RuntimeError) as info:
        client.start_streaming()
    assert str(info.value) == "WQTR connection error: streaming already started"
    assert client.next_event(3_600_000) is None  # closed and drained: answers at once
    client.stop_streaming()
    assert not client.is_streaming()
    assert_no_queue(client)


# What follows a `disconnected` event, by its reason: after a permanent one the client is shut
# down; a lost stream (the server closes it) ends with its event; after the server's other
# reasons the session is logged out while the stream reads on, until it ends as lost (a second
# `disconnected`) or the server logs the session in again. Rows: the server's actions after the
# login, the events that follow, the next request's outcome, whether the stream has ended.
AFTER_DISCONNECTED = [
    ([h.disconnect(0)], [("disconnected", "InvalidCredentials")], "client is shut down", True),
    ([h.disconnect(1)], [("disconnected", "InvalidLoginValues")], "client is shut down", True),
    ([h.disconnect(2)], [("disconnected", "InvalidLoginSize")], "client is shut down", True),
    ([h.close()], [("disconnected", "Unspecified")], "not authenticated", True),
    ([h.disconnect(15), h.close()],
     [("disconnected", "ServerRestarting"), ("disconnected", "Unspecified")],
     "not authenticated", True),
    ([h.disconnect(7), h.gate("log in again"), h.metadata()],
     [("disconnected", "SessionTokenExpired")], "not authenticated", False),
]


@pytest.mark.parametrize("then, events, refusal, ended", AFTER_DISCONNECTED,
                         ids=["InvalidCredentials", "InvalidLoginValues", "InvalidLoginSize",
                              "lost", "ServerRestarting then lost", "SessionTokenExpired"])
def test_what_follows_a_disconnected_event(client, fakes, then, events, refusal, ended):
    fakes.wqtr.script(then=then)
    start(client)
    assert take(client, len(events)) == [control(kind, reason) for kind, reason in events]
    with pytest.raises(RuntimeError) as info:
        client.subscribe_quotes("AAPL")
    assert str(info.value) == f"WQTR connection error: {refusal}"
    if ended:
        assert client.next_event(60_000) is None  # no further event: the queue ends at once
    else:
        fakes.wqtr.release("log in again")
        assert take(client, 1) == [control("login_success", DEFAULT_PERMISSIONS)]
        assert client.subscribe_quotes("AAPL") == 1  # the refused request took no id


@pytest.mark.parametrize("preset, hosts", [("dev", 2), ("production", 4)])
def test_the_stream_tries_the_four_endpoints_whichever_preset(fakes, start_fake, monkeypatch,
                                                               preset, hosts):
    config = getattr(quorvane.Config, preset)()
    assert repr(config).endswith(f", wqtr_hosts={hosts})")  # shown, not used by the stream
    # Read when the stream starts: nothing listens on host A, nor on B:20000; B:20001 answers.
    last = start_fake("wqtr", port=20001)
    monkeypatch.setenv("QUORVANE_WQTR_HOST_A", fakes.wqtr_hosts[1])
    monkeypatch.setenv("QUORVANE_WQTR_HOST_B", last.host)
    client = connect(config)
    try:
        start(client)
    finally:
        client.stop_streaming()
    assert len(last.events("connected")) == 1 and not fakes.wqtr.events("connected")


def test_refused_login_leaves_no_stream(client, fakes):
    fakes.wqtr.script_sequence([h.connection(login=[h.disconnect(6)]), h.connection()])
    with pytest.raises(RuntimeError) as info:
        client.start_streaming()
    assert str(info.value) == "WQTR disconnected: server rejected login: AccountAlreadyConnected"
    assert not client.is_streaming()
    assert_no_queue(client)
    start(client)  # the next connection logs in


def test_second_start_fails_and_the_first_stream_goes_on(client, fakes):
    fakes.wqtr.script(then=[h.gate("more"), h.market_open()])
    start(client)
    for method in ("start_streaming", "start_streaming_no_ohlcvc"):
        with pytest.raises(RuntimeError) as info:
            getattr(client, method)()
        assert str(info.value) == "WQTR connection error: streaming already started"
    fakes.wqtr.release("more")
    assert take(client, 1) == [control("market_open")]
    assert len(fakes.wqtr.events("connected")) == 1


def test_shutdown_keeps_queued_events_and_stop_discards_them(client, fakes):
    marker = contract("MARK")
    fakes.wqtr.script(then=[h.quote(1, ms_of_day=1, bid=1, price_type=10),
                            h.quote(1, ms_of_day=2, bid=2, price_type=10),
                            h.assign(9, marker)])
    client.start_streaming()
    wait_for_contract(client, 9)  # the I/O thread has read all three frames
    client.shutdown()
    assert not client.is_streaming()
    assert fakes.wqtr.wait_received(Code.STOP)[0].payload == b"\x00"
    events = [client.next_event(0) for _ in range(4)]
    assert [e["kind"] for e in events] == ["login_success", "quote", "quote", "contract_assigned"]
    assert client.next_event(3_600_000) is None  # closed: no wait
    client.shutdown()

    # Historical queries still work after shutdown.
    fakes.kplx.script("GetStockHistoryEod", [chunk(["ms_of_day", "close", "date"],
                                                   [[1, Price(100, 8), 20240102]])])
    assert client.stock_history_eod("AAPL", "20240102", "20240102")[0]["date"] == 20240102

    # A new start replaces the queue, and stop_streaming discards what is queued.
    fakes.wqtr.script(then=[h.market_open()])
    start(client)
    assert take(client, 1) == [control("market_open")]
    fakes.wqtr.script(then=[h.market_close()])
    client.stop_streaming()
    assert_no_queue(client)


def test_a_start_after_shutdown_drops_what_the_old_queue_still_held(client, fakes):
    fakes.wqtr.script_sequence([
        h.connection(then=[h.market_open(), h.assign(9, contract("MARK"))]), h.connection()])
    client.start_streaming()
    wait_for_contract(client, 9)  # both frames are queued
    client.shutdown()
    start(client)  # the new queue's first event, not the old one's
    assert client.next_event(0) is None


def test_start_keeps_the_gil_through_the_login(client, fakes):
    fakes.wqtr.script(login=[h.pause(0.5), h.metadata()])
    with python_pauses() as pauses:
        start(client)
    # No Python ran from the credentials' arrival at the fake until its answer, 0.5 s later.
    [creds] = fakes.wqtr.received(Code.CREDENTIALS)
    assert paused_through(pauses, creds.time, creds.time + 0.5), (creds.time, pauses)


def test_two_pollers_share_the_events(client, fakes):
    count = 300
    fakes.wqtr.script(then=[h.open_interest(3, ms_of_day=i, open_interest=i, date=20240102)
                            for i in range(count)])
    start(client)
    seen: list[list[int]] = [[], []]

    deadline = time.monotonic() + 30

    def poll(mine):
        while len(seen[0]) + len(seen[1]) < count and time.monotonic() < deadline:
            event = client.next_event(200)
            if event is not None:
                mine.append(event["open_interest"])

    threads = [threading.Thread(target=poll, args=(s,), daemon=True) for s in seen]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert sorted(seen[0] + seen[1]) == list(range(count))
    assert all(s == sorted(s) for s in seen)  # each poller sees its share in order


def test_a_waiting_poller_lets_python_run_and_ends_with_the_stream(client, fakes):
    fakes.wqtr.script(then=[h.gate("go"), h.market_open()])
    start(client)

    poller, got = inside_call(client.next_event, 60_000)
    fakes.wqtr.release("go")  # Python code: it runs while the poller waits only without the GIL
    poller.join(30)
    assert got == [control("market_open")]

    poller, got = inside_call(client.next_event, 3_600_000)
    client.shutdown()  # not held up by the waiting poller, which then sees the queue closed
    poller.join(30)
    assert got == [None]


def test_integer_arguments_accept_numpy_integers(client, fakes):
    import numpy as np
    start(client)
    assert client.subscribe_option_quotes("SPY", np.int32(20240119), True, np.int64(470000)) >= 1
    assert client.active_subscriptions()[-1]["contract"] == SPY_TEXT
    with pytest.raises(TypeError, match=r"^argument 'exp_date': 'str' object cannot be interpreted"):
        client.subscribe_option_quotes("SPY", "20240119", True, 470000)
