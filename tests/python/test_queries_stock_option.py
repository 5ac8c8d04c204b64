"""The stock queries and the option list and snapshot queries, end to end against the fake.

One table row per query: the method's arguments (names and values), the gRPC method it calls, the
query message it must send (written by hand from the message layouts) and the reply it gets with
the result that reply must give.
"""
import re

import pandas
import pytest

import quorvane
from fakes.harness import Price, chunk


def connect():
    return quorvane.Quorvane(quorvane.Credentials("trader@example.com", "s3cret-pass"),
                             quorvane.Config.dev())


def wire(text):
    """Bytes from hex pairs and "quoted" texts: wire('0a 04 "AAPL"') == b'\\x0a\\x04AAPL'."""
    out = bytearray()
    for token in re.findall(r'"[^"]*"|\S+', text):
        out += token[1:-1].encode() if token.startswith('"') else bytes.fromhex(token)
    return bytes(out)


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
HIGHER_GREEKS = ["vanna", "charm", "vomma", "veta", "speed", "zomma", "color", "ultima", "d1",
                 "d2", "dual_delta", "dual_gamma", "epsilon", "lambda", "vera"]
GREEKS = (["ms_of_day", "implied_volatility", "delta", "gamma", "vanna", "date"],
          [34200000, 25, 1, 2, 3, 20240102],
          {"ms_of_day": 34200000, "implied_volatility": 25.0, "delta": 1.0, "gamma": 2.0,
           "theta": 0.0, "vega": 0.0, "rho": 0.0, "iv_error": 0.0, "date": 20240102,
           **{k: 0.0 for k in HIGHER_GREEKS}, "vanna": 3.0})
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


QUERIES = [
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
FRAME_VARIANTS = ["stock_history_eod_df", "stock_history_ohlc_df", "stock_history_trade_df",
                  "stock_history_quote_df"]


@pytest.mark.parametrize("name, args, rpc, params, reply, result", QUERIES)
def test_query_request_and_result(fakes, name, args, rpc, params, reply, result):
    fakes.kplx.script(rpc, reply)
    method = getattr(connect(), name)
    assert method.__text_signature__ == "($self" + "".join(", " + a for a in args) + ")"
    assert method.__doc__ is None

    rows = method(*args.values())
    [call] = fakes.kplx.requests()
    assert call.path == "/BetaEndpoints.BetaZorvikTerminal/" + rpc
    assert call.decoded()["params"] == params
    assert rows == result
    if isinstance(result[0], dict):
        assert [list(r) for r in rows] == [list(r) for r in result]
    # By keyword, the same request.
    assert method(**args) == rows
    assert fakes.kplx.requests()[1].request == call.request


def test_methods_are_declared_in_table_order():
    ours = [q.values[0] for q in QUERIES] + FRAME_VARIANTS
    assert [n for n in vars(quorvane.Quorvane) if n in ours] == ours


@pytest.mark.parametrize("name, args, rpc, kind, doc", [
    ("stock_history_eod", ("AAPL", "20240102", "20240103"), "GetStockHistoryEod", EOD,
     "Fetch stock EOD history and return a pandas DataFrame."),
    ("stock_history_ohlc", ("AAPL", "20240102", "1m"), "GetStockHistoryOhlc", OHLC,
     "Fetch stock OHLC history and return a pandas DataFrame."),
    ("stock_history_trade", ("AAPL", "20240102"), "GetStockHistoryTrade", TRADE,
     "Fetch stock trade history and return a pandas DataFrame."),
    ("stock_history_quote", ("AAPL", "20240102", "1m"), "GetStockHistoryQuote", QUOTE,
     "Fetch stock quote history and return a pandas DataFrame."),
])
def test_dataframe_variants(fakes, name, args, rpc, kind, doc):
    headers, row, _ = kind
    fakes.kplx.script(rpc, [chunk(headers, [row, row])])
    client = connect()
    frame = getattr(client, name + "_df")(*args)
    pandas.testing.assert_frame_equal(frame, pandas.DataFrame(getattr(client, name)(*args)))
    assert getattr(client, name + "_df").__doc__ == doc
    assert getattr(client, name + "_df").__text_signature__ == \
        getattr(client, name).__text_signature__


def varied(row, k):
    """`row` with its numbers and price values moved by `k` and its price types cycling; the
    second cell of every seventh row is a cell of another kind (read as zero)."""
    out = []
    for i, cell in enumerate(row):
        if i == 1 and k % 7 == 3:
            out.append(None)
        elif isinstance(cell, Price):
            out.append(Price(cell.value + 37 * k - 5000, (cell.type + k) % 11))
        elif isinstance(cell, int):
            out.append(cell + 1001 * k - 7)
        else:
            out.append(cell)
    return out


@pytest.mark.parametrize("name, args, rpc, kind", [
    ("stock_history_eod", ("AAPL", "20240102", "20240103"), "GetStockHistoryEod", EOD),
    ("stock_history_ohlc", ("AAPL", "20240102", "1m"), "GetStockHistoryOhlc", OHLC),
    ("stock_history_trade", ("AAPL", "20240102"), "GetStockHistoryTrade", TRADE),
    ("stock_history_quote", ("AAPL", "20240102", "1m"), "GetStockHistoryQuote", QUOTE),
])
def test_frames_from_many_chunks_equal_pandas_of_the_dicts(fakes, name, args, rpc, kind):
    headers, row, _ = kind
    rows = [varied(row, k) for k in range(2000)]
    # Headers in the first chunk only; uneven chunks, compressed or not, one of them empty.
    sizes, chunks, at = [1, 700, 0, 3, 500, 796], [], 0
    for i, n in enumerate(sizes):
        chunks.append(chunk(headers if i == 0 else (), rows[at:at + n],
                            compression="zstd" if i % 2 else "none"))
        at += n
    fakes.kplx.script(rpc, chunks)
    client = connect()
    frame = getattr(client, name + "_df")(*args)
    expected = pandas.DataFrame(getattr(client, name)(*args))
    assert len(expected) == len(rows)
    pandas.testing.assert_frame_equal(frame, expected, check_exact=True)
    # Consolidated as pandas makes it from the dicts: one block per dtype.
    assert frame._mgr.nblocks == expected._mgr.nblocks


def test_symbols_must_be_a_sequence_of_str(fakes):
    client = connect()
    for name in ["stock_snapshot_ohlc", "stock_snapshot_trade", "stock_snapshot_quote",
                 "stock_snapshot_market_value"]:
        for value, reason in [("AAPL", "Can't extract `str` to `Vec`"),
                              (5, "'int' object is not an instance of 'Sequence'"),
                              ({"AAPL": 1}, "'dict' object is not an instance of 'Sequence'"),
                              (["AAPL", 5], "'int' object is not an instance of 'str'")]:
            with pytest.raises(TypeError) as info:
                getattr(client, name)(value)
            assert str(info.value) == "argument 'symbols': " + reason
    assert not fakes.kplx.requests()


@pytest.mark.parametrize("call, message", [
    (lambda c: c.option_list_expirations("AAPL", "x"),
     "Quorvane.option_list_expirations() takes 1 positional arguments but 2 were given"),
    (lambda c: c.option_snapshot_quote("AAPL", "20240119", "150", "P", "x"),
     "Quorvane.option_snapshot_quote() takes 4 positional arguments but 5 were given"),
    (lambda c: c.option_list_strikes("AAPL", expiry="20240119"),
     "Quorvane.option_list_strikes() got an unexpected keyword argument 'expiry'"),
    (lambda c: c.option_list_strikes("AAPL", symbol="AAPL"),
     "Quorvane.option_list_strikes() got multiple values for argument 'symbol'"),
    (lambda c: c.option_snapshot_ohlc("AAPL", "20240119"),
     "Quorvane.option_snapshot_ohlc() missing 2 required positional arguments: 'strike' and 'right'"),
    (lambda c: c.option_list_dates("trade", "AAPL"),
     "Quorvane.option_list_dates() missing 3 required positional arguments: "
     "'expiration', 'strike', and 'right'"),
    (lambda c: c.option_snapshot_trade("AAPL", "20240119", 150, "P"),
     "argument 'strike': 'int' object is not an instance of 'str'"),
    (lambda c: c.option_snapshot_greeks_all("AAPL", None, "150", "P"),
     "argument 'expiration': 'None' is not an instance of 'str'"),
    (lambda c: c.option_list_symbols("AAPL"), None),
])
def test_option_argument_errors_send_nothing(fakes, call, message):
    with pytest.raises(TypeError) as info:
        call(connect())
    if message:
        assert str(info.value) == message
    if str(info.value).startswith("argument '"):  # the failed conversion is kept as the cause
        assert type(info.value.__cause__) is TypeError
        assert str(info.value).endswith(": " + str(info.value.__cause__))
    assert not fakes.kplx.requests()


def test_option_list_contracts_checks_its_date(fakes):
    client = connect()
    with pytest.raises(ValueError) as info:
        client.option_list_contracts("trade", "AAPL", "2024-01-02")
    assert str(info.value) == "invalid date '2024-01-02': expected YYYYMMDD format (8 digits)"
    assert not fakes.kplx.requests()
