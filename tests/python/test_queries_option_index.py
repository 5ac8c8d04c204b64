"""Option history, greeks, at-time, index, calendar and interest-rate queries, end to end.

One table drives every query: the sample arguments (by parameter name, in order), the query
bytes the request must carry (written out from the message layouts, field by field) and the
reply the fake sends back with the records it must decode to.
"""
import pytest

import quorvane
from fakes.harness import Price, chunk
from support import FRAME_VARIANTS, GREEK_FIELDS, STOCK_OPTION_QUERIES, connect

# Texts as they appear on the wire (hex of their UTF-8 bytes).
D0102, D0105, EXP = "3230323430313032", "3230323430313035", "3230323430313139"  # dates
T0930, T1600, T1000 = "30393a33303a3030", "31363a30303a3030", "31303a30303a3030"
ONE_MINUTE = "316d"  # "1m", what "60000" ms normalises to

OPTION = dict(symbol="SPY", expiration="20240119", strike="470000", right="C")
# ContractSpec: 1 "SPY", 2 "20240119", 3 "470000", 4 "C", as query field 1.
CONTRACT = "0a1a" "0a03535059" "1208" + EXP + "1a06343730303030" "220143"
# Query fields 2 to 6 of the one-day option layouts: date, expiration, window, [interval].
DAY_WINDOW = "1208" + D0102 + "1a08" + EXP + "2208" + T0930 + "2a08" + T1600
DAY_WINDOW_INTERVAL = DAY_WINDOW + "3202" + ONE_MINUTE
# Option at-time: 2 start_date, 3 end_date, 4 time_of_day, 5 expiration.
AT_TIME = "1208" + D0102 + "1a08" + D0105 + "2208" + T1000 + "2a08" + EXP
SPX = "0a03535058"  # field 1 "SPX"


def greeks_dict():
    values = {name: float(i + 1) for i, name in enumerate(GREEK_FIELDS)}
    leading = {name: values.pop(name) for name in GREEK_FIELDS[:7]}
    return {"ms_of_day": 34200000, **leading, "date": 20240102, **values}


# Per result kind: reply headers, reply rows, and what the method must return for them.
REPLIES = {
    "eod": (["ms_of_day", "open", "high", "low", "close", "volume", "count", "bid", "ask", "date"],
            [[57600000, Price(18523, 8), Price(18700, 8), Price(18400, 8), Price(18600, 8), 1000,
              50, Price(18599, 8), Price(18601, 8), 20240102]],
            [{"ms_of_day": 57600000, "open": 185.23, "high": 187.0, "low": 184.0, "close": 186.0,
              "volume": 1000, "count": 50, "bid": 185.99, "ask": 186.01, "date": 20240102}]),
    "ohlc": (["ms_of_day", "open", "high", "low", "close", "volume", "count", "date"],
             [[34200000, Price(4701, 9), Price(4712, 9), Price(4695, 9), Price(4708, 9), 12, 3,
               20240102]],
             [{"ms_of_day": 34200000, "open": 470.1, "high": 471.2, "low": 469.5, "close": 470.8,
               "volume": 12, "count": 3, "date": 20240102}]),
    "trade": (["ms_of_day", "sequence", "condition", "size", "exchange", "price",
               "condition_flags", "price_flags", "volume_type", "records_back", "date"],
              [[34200001, 7, 18, 2, 5, Price(1250, 8), 1, 2, 0, 0, 20240102]],
              [{"ms_of_day": 34200001, "sequence": 7, "condition": 18, "size": 2, "exchange": 5,
                "price": 12.5, "price_raw": 1250, "price_type": 8, "condition_flags": 1,
                "price_flags": 2, "volume_type": 0, "records_back": 0, "date": 20240102}]),
    "quote": (["ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
               "ask_exchange", "ask", "ask_condition", "date"],
              [[34200002, 10, 1, Price(1245, 8), 0, 12, 2, Price(1255, 8), 0, 20240102]],
              [{"ms_of_day": 34200002, "bid_size": 10, "bid_exchange": 1, "bid": 12.45,
                "bid_condition": 0, "ask_size": 12, "ask_exchange": 2, "ask": 12.55,
                "ask_condition": 0, "date": 20240102}]),
    "trade_quote": (["ms_of_day", "sequence", "condition", "size", "exchange", "price",
                     "bid_size", "bid", "ask_size", "ask", "quote_price_type", "date"],
                    [[34200003, 9, 0, 4, 6, Price(1250, 8), 10, Price(1245, 8), 12,
                      Price(1255, 8), 8, 20240102]],
                    [{"ms_of_day": 34200003, "sequence": 9, "condition": 0, "size": 4,
                      "exchange": 6, "price": 12.5, "bid": 12.45, "bid_size": 10, "ask": 12.55,
                      "ask_size": 12, "date": 20240102}]),
    "open_interest": (["ms_of_day", "open_interest", "date"], [[23400000, 1500, 20240102]],
                      [{"ms_of_day": 23400000, "open_interest": 1500, "date": 20240102}]),
    "greeks": (["ms_of_day", *GREEK_FIELDS, "date"], [[34200000, *range(1, 23), 20240102]],
               [greeks_dict()]),
    "iv": (["ms_of_day", "implied_volatility", "iv_error", "date"], [[34200000, 31, 2, 20240102]],
           [{"ms_of_day": 34200000, "implied_volatility": 31.0, "iv_error": 2.0,
             "date": 20240102}]),
    "price": (["ms_of_day", "price", "date"], [[34200000, Price(475012, 8), 20240102]],
              [{"ms_of_day": 34200000, "price": 4750.12, "price_type": 8, "date": 20240102}]),
    "market_value": (["ms_of_day", "market_cap", "shares_outstanding", "enterprise_value",
                      "book_value", "free_float", "date"],
                     [[0, 45_000_000_000_000, 3_000_000_000, -5, 7, 2_900_000_000, 20240102]],
                     [{"ms_of_day": 0, "market_cap": 45_000_000_000_000,
                       "shares_outstanding": 3_000_000_000, "enterprise_value": -5,
                       "book_value": 7, "free_float": 2_900_000_000, "date": 20240102}]),
    "rate": (["ms_of_day", "rate", "date"], [[0, 525, 20240102]],
             [{"ms_of_day": 0, "rate": 525.0, "date": 20240102}]),
    "calendar": (["date", "is_open", "open_time", "close_time", "status"],
                 [[20240102, 1, 34200000, 57600000, 0]],
                 [{"date": 20240102, "is_open": 1, "open_time": 34200000,
                   "close_time": 57600000, "status": 0}]),
    "symbols": (["symbol"], [["SPX"], [None], ["NDX"]], ["SPX", "NDX"]),
    "dates": (["date"], [[20240102], [20240103]], ["20240102", "20240103"]),
}

DAY = dict(OPTION, date="20240102")
DAY_INTERVAL = dict(DAY, interval="60000")
RANGE = dict(OPTION, start_date="20240102", end_date="20240105")
AT = dict(OPTION, start_date="20240102", end_date="20240105", time_of_day="10:00:00")
INDEX_RANGE = dict(symbol="SPX", start_date="20240102", end_date="20240105")

# (method, gRPC method, arguments, query bytes in hex, reply kind), in the class's method order.
QUERIES = [
    ("option_history_eod", "GetOptionHistoryEod", RANGE,
     CONTRACT + "1208" + D0102 + "1a08" + D0105 + "2208" + EXP, "eod"),
    ("option_history_ohlc", "GetOptionHistoryOhlc", DAY_INTERVAL,
     CONTRACT + "1208" + D0102 + "1a08" + EXP + "2202" + ONE_MINUTE + "2a08" + T0930 + "3208"
     + T1600, "ohlc"),
    ("option_history_trade", "GetOptionHistoryTrade", DAY, CONTRACT + DAY_WINDOW, "trade"),
    ("option_history_quote", "GetOptionHistoryQuote", DAY_INTERVAL,
     CONTRACT + DAY_WINDOW_INTERVAL, "quote"),
    # Empty strike and right still go out (present, empty); an empty expiration goes nowhere.
    ("option_history_trade_quote", "GetOptionHistoryTradeQuote",
     dict(DAY, expiration="", strike="", right=""),
     "0a09" "0a03535059" "1a00" "2200" "1208" + D0102 + "2208" + T0930 + "2a08" + T1600,
     "trade_quote"),
    ("option_history_open_interest", "GetOptionHistoryOpenInterest", DAY,
     CONTRACT + "1208" + D0102 + "1a08" + EXP, "open_interest"),
    ("option_history_greeks_all", "GetOptionHistoryGreeksAll", DAY_INTERVAL,
     CONTRACT + DAY_WINDOW_INTERVAL, "greeks"),
    ("option_history_greeks_first_order", "GetOptionHistoryGreeksFirstOrder", DAY_INTERVAL,
     CONTRACT + DAY_WINDOW_INTERVAL, "greeks"),
    ("option_history_greeks_second_order", "GetOptionHistoryGreeksSecondOrder", DAY_INTERVAL,
     CONTRACT + DAY_WINDOW_INTERVAL, "greeks"),
    ("option_history_greeks_third_order", "GetOptionHistoryGreeksThirdOrder", DAY_INTERVAL,
     CONTRACT + DAY_WINDOW_INTERVAL, "greeks"),
    # An empty interval leaves field 6 off the wire.
    ("option_history_greeks_implied_volatility", "GetOptionHistoryGreeksImpliedVolatility",
     dict(DAY, interval=""), CONTRACT + DAY_WINDOW, "iv"),
    ("option_history_trade_greeks_all", "GetOptionHistoryTradeGreeksAll", DAY,
     CONTRACT + DAY_WINDOW, "greeks"),
    ("option_history_trade_greeks_first_order", "GetOptionHistoryTradeGreeksFirstOrder", DAY,
     CONTRACT + DAY_WINDOW, "greeks"),
    ("option_history_trade_greeks_second_order", "GetOptionHistoryTradeGreeksSecondOrder", DAY,
     CONTRACT + DAY_WINDOW, "greeks"),
    ("option_history_trade_greeks_third_order", "GetOptionHistoryTradeGreeksThirdOrder", DAY,
     CONTRACT + DAY_WINDOW, "greeks"),
    ("option_history_trade_greeks_implied_volatility",
     "GetOptionHistoryTradeGreeksImpliedVolatility", DAY, CONTRACT + DAY_WINDOW, "iv"),
    # Expiration before the dates here, unlike the option end-of-day query.
    ("option_history_greeks_eod", "GetOptionHistoryGreeksEod", RANGE,
     CONTRACT + "1208" + EXP + "1a08" + D0102 + "2208" + D0105, "greeks"),
    ("option_at_time_trade", "GetOptionAtTimeTrade", AT, CONTRACT + AT_TIME, "trade"),
    ("option_at_time_quote", "GetOptionAtTimeQuote", AT, CONTRACT + AT_TIME, "quote"),
    ("index_history_ohlc", "GetIndexHistoryOhlc", dict(INDEX_RANGE, interval="60000"),
     SPX + "1208" + D0102 + "1a08" + D0105 + "2202" + ONE_MINUTE + "2a08" + T0930 + "3208"
     + T1600, "ohlc"),
    ("index_history_price", "GetIndexHistoryPrice",
     dict(symbol="SPX", date="20240102", interval="60000"),
     "0a08" + D0102 + "1203535058" "1a08" + T0930 + "2208" + T1600 + "2a02" + ONE_MINUTE, "price"),
    ("index_at_time_price", "GetIndexAtTimePrice", dict(INDEX_RANGE, time_of_day="10:00:00"),
     SPX + "1208" + D0102 + "1a08" + D0105 + "2208" + T1000, "price"),
    ("index_list_symbols", "GetIndexListSymbols", {}, "", "symbols"),
    # One element in the repeated symbol field, even when empty.
    ("index_list_dates", "GetIndexListDates", dict(symbol=""), "0a00", "dates"),
    ("index_snapshot_ohlc", "GetIndexSnapshotOhlc", dict(symbols=["SPX", "NDX"]),
     SPX + "0a034e4458", "ohlc"),
    ("index_snapshot_price", "GetIndexSnapshotPrice", dict(symbols=("SPX", "SPX", "")),
     SPX + SPX + "0a00", "price"),
    ("index_snapshot_market_value", "GetIndexSnapshotMarketValue", dict(symbols=[]), "",
     "market_value"),
    ("index_history_eod", "GetIndexHistoryEod", INDEX_RANGE,
     SPX + "1208" + D0102 + "1a08" + D0105, "eod"),
    ("calendar_open_today", "GetCalendarOpenToday", {}, "", "calendar"),
    ("calendar_on_date", "GetCalendarOnDate", dict(date="20240102"), "0a08" + D0102, "calendar"),
    ("calendar_year", "GetCalendarYear", dict(year="2024"), "0a0432303234", "calendar"),
    ("interest_rate_history_eod", "GetInterestRateHistoryEod",
     dict(INDEX_RANGE, symbol="SOFR"), "0a04534f4652" "1208" + D0102 + "1a08" + D0105, "rate"),
]
BY_NAME = {q[0]: q for q in QUERIES}
DATE_PARAMS = ("date", "start_date", "end_date")


@pytest.mark.parametrize("name, grpc_method, args, params_hex, kind", QUERIES,
                         ids=[q[0] for q in QUERIES])
def test_query_request_and_result(fakes, name, grpc_method, args, params_hex, kind):
    headers, rows, expected = REPLIES[kind]
    fakes.kplx.script(grpc_method, [chunk(headers, rows)])
    method = getattr(connect(), name)
    result = method(*args.values())

    [call] = fakes.kplx.requests()
    assert call.path == "/BetaEndpoints.BetaZorvikTerminal/" + grpc_method
    decoded = call.decoded()
    assert decoded["query_info"]["client_version"] == "4.2.0"
    assert decoded["params"].hex() == params_hex
    assert result == expected
    assert [list(r) for r in result if isinstance(r, dict)] == \
        [list(e) for e in expected if isinstance(e, dict)]  # key order
    assert method.__text_signature__ == "($self" + "".join(", " + a for a in args) + ")"
    assert method.__doc__ is None


def test_methods_follow_the_class_order():
    mine = [n for n in vars(quorvane.Quorvane) if n in BY_NAME]
    assert mine == [q[0] for q in QUERIES]


def test_query_methods_close_the_class_with_the_dataframe_variants_last():
    methods = [n for n in vars(quorvane.Quorvane) if not n.startswith("__")]
    queries = [q.values[0] for q in STOCK_OPTION_QUERIES] + [q[0] for q in QUERIES]
    assert len(queries) == 61
    assert methods[-65:] == queries + FRAME_VARIANTS
    assert len(methods) == 86  # after the 21 streaming methods


# Every query with a text parameter, from both tables: (method, arguments by name).
TEXT_QUERIES = [(q.values[0], q.values[1]) for q in STOCK_OPTION_QUERIES] + \
    [(q[0], q[2]) for q in QUERIES]
TEXT_QUERIES = [(n, a) for n, a in TEXT_QUERIES if any(isinstance(v, str) for v in a.values())]


@pytest.mark.parametrize("name, args", TEXT_QUERIES, ids=[n for n, _ in TEXT_QUERIES])
def test_only_date_parameters_are_checked(fakes, name, args):
    # A day written with dashes is refused in a date parameter and goes out as given in any other
    # text parameter (an expiration, a year, a time of day, an interval, a symbol...).
    fakes.kplx.script("*", [])
    method = getattr(connect(), name)
    texts = [p for p, v in args.items() if isinstance(v, str)]
    for param in texts:
        call = dict(args, **{param: "2024-01-02"})
        if param in DATE_PARAMS:
            with pytest.raises(ValueError, match="^invalid date '2024-01-02'"):
                method(**call)
        else:
            assert method(**call) == []
            assert b"2024-01-02" in fakes.kplx.requests()[-1].decoded()["params"], param
    assert len(fakes.kplx.requests()) == len([p for p in texts if p not in DATE_PARAMS])


@pytest.mark.parametrize("name", [q[0] for q in QUERIES if set(q[2]) & set(DATE_PARAMS)])
def test_bad_dates_raise_before_anything_is_sent(fakes, name):
    _, _, args, _, _ = BY_NAME[name]
    dates = [p for p in args if p in DATE_PARAMS]
    client = connect()
    method = getattr(client, name)
    # Every date bad: the first is named. Only the last bad: it is named.
    all_bad = dict(args, **{p: f"2024-01-0{i}" for i, p in enumerate(dates)})
    last_bad = dict(args, **{dates[-1]: "2024010"})
    for bad, text in ((all_bad, "2024-01-00"), (last_bad, "2024010")):
        with pytest.raises(ValueError) as info:
            method(**bad)
        assert str(info.value) == f"invalid date '{text}': expected YYYYMMDD format (8 digits)"
    assert not fakes.kplx.requests()


# Greeks and rates with a fraction may come as prices (delta 0.569 as 5690 with price type 6):
# worth what the price rule makes them (0.0 for a type of 0 or less, types above 19 as 19). Number
# cells keep their integer; every other cell gives 0.0.
GREEK_CELLS = [(Price(5690, 6), 0.569), (Price(-1234, 8), -12.34), (Price(3, 12), 300.0),
               (Price(2, 25), 2e9), (Price(5690, 0), 0.0), (Price(5690, -3), 0.0), (31, 31.0),
               (None, 0.0), ("0.5", 0.0)]
# Every greeks, implied-volatility and interest-rate query: (method, gRPC method, arguments,
# reply kind).
GREEK_QUERIES = [(q[0], q[1], q[2], q[4]) for q in QUERIES if q[4] in ("greeks", "iv", "rate")] + \
    [(q.values[0], q.values[2], q.values[1], "iv" if q.values[0].endswith("volatility") else
      "greeks") for q in STOCK_OPTION_QUERIES if "greeks" in q.values[0]]
VALUE_FIELDS = {"greeks": GREEK_FIELDS, "iv": ["implied_volatility", "iv_error"], "rate": ["rate"]}


@pytest.mark.parametrize("name, grpc_method, args, kind", GREEK_QUERIES,
                         ids=[q[0] for q in GREEK_QUERIES])
def test_greeks_and_rates_sent_as_prices(fakes, name, grpc_method, args, kind):
    import pandas
    fields = VALUE_FIELDS[kind]
    n = len(GREEK_CELLS)
    # Row r gives field k the cell r + k: every kind of cell reaches every field in some row.
    rows = [[34200000 + r, *(GREEK_CELLS[(r + k) % n][0] for k in range(len(fields))), 20240102]
            for r in range(n)]
    want = [[GREEK_CELLS[(r + k) % n][1] for k in range(len(fields))] for r in range(n)]
    fakes.kplx.script(grpc_method, [chunk(["ms_of_day", *fields, "date"], rows)])
    result = getattr(connect(), name)(*args.values())
    assert [[d[f] for f in fields] for d in result] == want
    assert [d["ms_of_day"] for d in result] == [34200000 + r for r in range(n)]
    frame = quorvane.to_dataframe(result)
    assert frame.equals(pandas.DataFrame(result))
    assert frame[fields].values.tolist() == want
    assert [list(r) for r in quorvane.to_polars(result).select(fields).rows()] == want


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.index_list_symbols("SPX"), TypeError,
     "Quorvane.index_list_symbols() takes no arguments (1 given)"),
    (lambda c: c.calendar_open_today(x=1), TypeError,
     "Quorvane.calendar_open_today() takes no keyword arguments"),
    (lambda c: c.index_snapshot_price("SPX"), TypeError,
     "argument 'symbols': Can't extract `str` to `Vec`"),
    (lambda c: c.index_snapshot_ohlc(["SPX", 1]), TypeError,
     "argument 'symbols': 'int' object is not an instance of 'str'"),
    (lambda c: c.option_history_greeks_eod("SPY", "20240119", 470, "C", "20240102", "20240105"),
     TypeError, "argument 'strike': 'int' object is not an instance of 'str'"),
    (lambda c: c.calendar_year(2024), TypeError,
     "argument 'year': 'int' object is not an instance of 'str'"),
])
def test_argument_errors_send_nothing(fakes, call, error, message):
    client = connect()
    with pytest.raises(error) as info:
        call(client)
    assert str(info.value) == message
    assert not fakes.kplx.requests()


def test_keyword_call_sends_the_positional_request(fakes):
    _, grpc_method, args, params_hex, _ = BY_NAME["option_at_time_quote"]
    fakes.kplx.script(grpc_method, [])
    assert connect().option_at_time_quote(**dict(reversed(args.items()))) == []
    assert fakes.kplx.requests()[0].decoded()["params"].hex() == params_hex
