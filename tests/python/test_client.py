"""End to end: login, start-up, the Quorvane class and the first query, against the fakes."""
import json
import textwrap

import pandas
import polars
import pytest

import quorvane
from fakes.harness import (DEFAULT_SESSION_ID, TERMINAL_KEY, Price, chunk, session_reply)
from support import EMAIL, PASSWORD, connect, inside_call, run_python

EOD_HEADERS = ["ms_of_day", "ms_of_day2", "open", "high", "low", "close", "volume", "count",
               "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange",
               "ask", "ask_condition", "date"]
EOD_KEYS = ["ms_of_day", "open", "high", "low", "close", "volume", "count", "bid", "ask", "date"]


def eod_row(day, close):
    return [57600000, 57600001, Price(18523, 8), Price(18700, 8), Price(18400, 8),
            Price(close, 8), 1000000 + day, 5000, 10, 1, Price(close - 1, 8), 0, 12, 2,
            Price(close + 1, 8), 0, 20240100 + day]


def test_connect_sends_the_login_and_shows_the_client(fakes):
    client = connect()
    assert repr(client) == "Quorvane(historical=connected, streaming=none)"
    [req] = fakes.login.requests()
    assert (req.method, req.path) == ("POST", "/identity/terminal/auth_user")
    assert req.header("VX-TERMINAL-KEY") == TERMINAL_KEY
    assert req.header("Accept") == "application/json"
    assert req.header("Content-Type") == "application/json"
    assert req.body == json.dumps({"email": EMAIL, "password": PASSWORD},
                                  separators=(",", ":")).encode()


@pytest.mark.parametrize("reply, message", [
    ({"status": 401, "body": "nope"}, "invalid credentials (server returned 401/404)"),
    ({"status": 404}, "invalid credentials (server returned 401/404)"),
    ({"status": 500, "body": "oops"}, "Ostrel API returned HTTP 500 Internal Server Error: oops"),
    ({"status": 599, "body_hex": "61ff62"}, "Ostrel API returned HTTP 599 <unknown status code>: a\ufffdb"),
    ({"status": 200, "body": "not json"},
     "failed to parse Ostrel API response: error decoding response body"),
    ({"status": 200, "body": '{"sessionId": "a", "sessionId": "b"}'},
     "failed to parse Ostrel API response: error decoding response body"),
    (session_reply("not-a-uuid"), "Ostrel API returned invalid session UUID 'not-a-uuid': "),
])
def test_login_failures_raise_connection_error(fakes, reply, message):
    fakes.login.script(default=reply)
    with pytest.raises(ConnectionError) as info:
        connect()
    assert str(info.value).startswith(message)
    assert not fakes.kplx.requests()


def test_argument_types_are_checked_before_any_network_traffic(fakes):
    with pytest.raises(TypeError, match="'creds'"):
        quorvane.Quorvane(quorvane.Config.production(), quorvane.Credentials(EMAIL, PASSWORD))
    with pytest.raises(TypeError, match="'config'"):
        quorvane.Quorvane(quorvane.Credentials(EMAIL, PASSWORD), "dev")
    assert not fakes.login.requests()


def test_refused_historical_port_is_a_transport_error(fakes, monkeypatch):
    monkeypatch.setenv("QUORVANE_KPLX_HOST", "127.0.0.1")  # nothing listens on 443 there
    with pytest.raises(RuntimeError, match=r"^gRPC transport error: "):
        connect()
    assert len(fakes.login.requests()) == 1  # the login comes first


def test_untrusted_historical_certificate_is_refused(fakes, start_fake, monkeypatch):
    other = start_fake("kplx", tls="untrusted")
    monkeypatch.setenv("QUORVANE_KPLX_HOST", other.host)
    with pytest.raises(RuntimeError, match=r"^gRPC transport error: "):
        connect()


def test_stock_history_eod_end_to_end(fakes):
    fakes.kplx.script("GetStockHistoryEod", [
        chunk(EOD_HEADERS, [eod_row(2, 18600)]),
        chunk([], [eod_row(3, 18650)], compression="none"),
    ])
    client = connect()
    rows = client.stock_history_eod("AAPL", "20240102", "20240103")

    [call] = fakes.kplx.requests()
    assert call.path == "/BetaEndpoints.BetaZorvikTerminal/GetStockHistoryEod"
    decoded = call.decoded()
    assert decoded["query_info"] == {
        "session_uuid": DEFAULT_SESSION_ID, "properties": {"client": "terminal"},
        "client_name": "quorvane", "client_detail": "", "client_version": "4.2.0"}
    assert decoded["params"] == b"\x0a\x04AAPL\x12\x0820240102\x1a\x0820240103"
    assert not [k for k, _ in call.metadata if k.startswith("x-")]

    assert [list(r) for r in rows] == [EOD_KEYS, EOD_KEYS]
    first = rows[0]
    assert first["open"] == 185.23 and first["close"] == 186.0 and first["bid"] == 185.99
    assert first["volume"] == 1000002 and first["date"] == 20240102
    assert type(first["ms_of_day"]) is int and type(first["ask"]) is float
    assert rows[1]["close"] == 186.5
    # Keyword arguments give the same call.
    assert client.stock_history_eod(symbol="AAPL", end_date="20240103",
                                     start_date="20240102") == rows


@pytest.mark.parametrize("args, message", [
    (("AAPL", "2024-01-02", "20240103"), "invalid date '2024-01-02': expected YYYYMMDD format (8 digits)"),
    (("AAPL", "20240102", "2024010x"), "invalid date '2024010x': expected YYYYMMDD format (8 digits)"),
    (("AAPL", "2024010", "bad"), "invalid date '2024010': expected YYYYMMDD format (8 digits)"),
])
def test_bad_dates_raise_value_error_and_send_nothing(fakes, args, message):
    client = connect()
    with pytest.raises(ValueError) as info:
        client.stock_history_eod(*args)
    assert str(info.value) == message
    assert not fakes.kplx.requests()


@pytest.mark.parametrize("call, message", [
    (lambda c: c.stock_history_eod(5, "20240102", "20240103"),
     "argument 'symbol': 'int' object is not an instance of 'str'"),
    (lambda c: c.stock_history_eod("AAPL", None, "20240103"),
     "argument 'start_date': 'None' is not an instance of 'str'"),
    (lambda c: c.stock_history_eod("AAPL", "20240102"),
     "Quorvane.stock_history_eod() missing 1 required positional argument: 'end_date'"),
])
def test_argument_errors(fakes, call, message):
    client = connect()
    with pytest.raises(TypeError) as info:
        call(client)
    assert str(info.value) == message


def test_status_after_two_chunks_discards_the_rows(fakes):
    fakes.kplx.script("GetStockHistoryEod", [chunk(EOD_HEADERS, [eod_row(2, 1)]),
                                             chunk([], [eod_row(3, 1)])],
                      status=(13, "boom"), status_after=2)
    client = connect()
    with pytest.raises(RuntimeError) as info:
        client.stock_history_eod("AAPL", "20240102", "20240103")
    assert str(info.value) == "gRPC status: code: 'Internal error', message: \"boom\""
    # The client stays usable.
    fakes.kplx.script("GetStockHistoryEod", [chunk(EOD_HEADERS, [eod_row(2, 1)])])
    assert len(client.stock_history_eod("AAPL", "20240102", "20240103")) == 1


def test_empty_reply_is_an_empty_list_and_an_empty_frame(fakes):
    fakes.kplx.script("GetStockHistoryEod", [])
    client = connect()
    assert client.stock_history_eod("AAPL", "20240102", "20240103") == []
    assert client.stock_history_eod_df("AAPL", "20240102", "20240103").equals(pandas.DataFrame([]))


def test_dataframe_variant_matches_pandas_of_the_dicts(fakes):
    fakes.kplx.script("GetStockHistoryEod",
                      [chunk(EOD_HEADERS, [eod_row(d, 18600 + d) for d in range(1, 30)])])
    client = connect()
    rows = client.stock_history_eod("AAPL", "20240101", "20240131")
    df = client.stock_history_eod_df("AAPL", "20240101", "20240131")
    expected = pandas.DataFrame(rows)
    pandas.testing.assert_frame_equal(df, expected)
    assert list(df.columns) == EOD_KEYS
    assert quorvane.to_polars(rows).equals(polars.from_dicts(rows))
    assert client.stock_history_eod_df.__doc__ == "Fetch stock EOD history and return a pandas DataFrame."
    assert client.stock_history_eod.__text_signature__ == "($self, symbol, start_date, end_date)"


# The highest tier over the asset classes, the login reply's user as the fake sends it.
INDICES_TIER_3 = {"email": EMAIL, "stockSubscription": 1, "optionsSubscription": 0,
                  "indicesSubscription": 3, "interestRateSubscription": 2}


@pytest.mark.parametrize("config, user, bound", [
    ("dev", "default", 1),
    ("production", "default", 4),          # stock tier 2, the others lower
    ("production", INDICES_TIER_3, 8),
], ids=["dev", "production stock tier 2", "production indices tier 3"])
def test_permits_bound_concurrent_queries_while_python_keeps_running(fakes, config, user, bound):
    # dev has 1 permit; production 2 to the power of the login's highest tier.
    # The fake holds every call until this thread opens the gate, which it can do only while the
    # queries, those at the fake and those waiting for a permit, leave the GIL free; else the
    # gate times out and the calls fail.
    fakes.login.script(default=session_reply(user=user))
    fakes.kplx.script("GetStockHistoryEod", [chunk(EOD_HEADERS, [eod_row(2, 1)])], gate="go",
                      gate_timeout=30)
    client = connect(getattr(quorvane.Config, config)())
    # Every query is under way, at the fake or waiting for a permit, before any is let go.
    queries = bound + 2
    calls = [inside_call(client.stock_history_eod, "AAPL", "20240102", "20240103")
             for _ in range(queries)]
    fakes.kplx.wait_in_flight(bound)
    fakes.kplx.release("go")
    for thread, _ in calls:
        thread.join(timeout=60)
    assert [len(o[0]) if o and isinstance(o[0], list) else o for _, o in calls] == [1] * queries
    fakes.kplx.wait_ended(queries)
    assert fakes.kplx.max_in_flight() == bound


def test_dataframe_variant_without_pandas_runs_the_query_then_fails(fakes):
    fakes.kplx.script("GetStockHistoryEod", [chunk(EOD_HEADERS, [eod_row(2, 1)])])
    code = textwrap.dedent(f"""
        import sys, quorvane
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name.split('.')[0] == 'pandas':
                    raise ImportError('blocked')
        sys.meta_path.insert(0, Block())
        c = quorvane.Quorvane(quorvane.Credentials({EMAIL!r}, {PASSWORD!r}), quorvane.Config.dev())
        print(len(c.stock_history_eod('AAPL', '20240102', '20240103')))
        try:
            c.stock_history_eod_df('AAPL', '20240102', '20240103')
        except RuntimeError as e:
            print(e)
    """)
    out = run_python(code, timeout=120, check=True).stdout.splitlines()
    assert out == ["1", "pandas is required for DataFrame conversion. Install with: pip install pandas"]
    assert len(fakes.kplx.requests()) == 2


def test_unusable_historical_host_is_a_value_error_after_the_login(fakes, monkeypatch):
    monkeypatch.setenv("QUORVANE_KPLX_HOST", "bad host")
    with pytest.raises(ValueError) as info:
        connect()
    assert str(info.value).startswith("invalid KPLX URI 'https://bad host:443': ")
    assert len(fakes.login.requests()) == 1



def test_running_out_of_memory_mid_reply_leaves_no_call_nor_permit(fakes):
    pytest.importorskip("_testcapi")
    # Thirty chunks of a thousand rows; dicts are built chunk by chunk while later chunks are
    # still on their way. In a process of its own: every allocation of the process fails.
    rows = [eod_row(d % 28 + 1, 18000 + d) for d in range(1000)]
    fakes.kplx.script("GetStockHistoryEod", [chunk(EOD_HEADERS if k == 0 else (), rows)
                                             for k in range(30)])
    code = textwrap.dedent(f"""
        import threading, _testcapi, quorvane
        c = quorvane.Quorvane(quorvane.Credentials({EMAIL!r}, {PASSWORD!r}), quorvane.Config.dev())
        query = lambda: len(c.stock_history_eod('AAPL', '20240102', '20240103'))
        print(query())
        _testcapi.set_nomemory(40_000, 0)  # after a few thousand dicts
        try:
            query()
        except BaseException as e:
            error = e
        finally:
            _testcapi.remove_mem_hooks()
        print(type(error).__name__)
        done = []  # dev has one permit: the next query runs only if it was given back
        runner = threading.Thread(target=lambda: done.append(query()), daemon=True)
        runner.start()
        runner.join(timeout=30)
        print(done)
    """)
    out = run_python(code, timeout=90)
    assert out.stdout.splitlines() == ["30000", "MemoryError", "[30000]"], out.stderr
