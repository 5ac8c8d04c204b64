"""Prices in the dicts of query results: the price rule at the edges of the price type, and the
bid and ask of a trade-quote, scaled with the quote's own price type when it has one."""
import pytest

from fakes.harness import Price, chunk
from support import connect


def scaled(raw, price_type):
    if price_type <= 0:
        return 0.0
    t = min(price_type, 19)
    return raw / 10 ** (10 - t) if t < 10 else float(raw * 10 ** (t - 10))


PRICE_TYPES = [-2**31, -3, 0, 1, 8, 9, 10, 11, 19, 20, 25, 2**31 - 1]


def test_trade_prices_at_every_edge_of_the_price_type(fakes):
    rows = [[34200000 + i, Price(35, t), 20240102] for i, t in enumerate(PRICE_TYPES)]
    fakes.kplx.script("GetStockHistoryTrade", [chunk(["ms_of_day", "price", "date"], rows)])
    got = connect().stock_history_trade("AAPL", "20240102")
    assert [(d["price"], d["price_raw"], d["price_type"]) for d in got] == \
        [(scaled(35, t), 35, t) for t in PRICE_TYPES]
    assert got[PRICE_TYPES.index(8)]["price"] == 0.35  # divided by 100, not multiplied by 0.01


def test_index_prices_and_bars_with_unusable_price_types(fakes):
    fakes.kplx.script("GetIndexHistoryPrice", [chunk(
        ["ms_of_day", "price", "date"],
        [[1, Price(7, 25), 20240102], [2, Price(7, 0), 20240102], [3, Price(7, -1), 20240102]])])
    fakes.kplx.script("GetStockHistoryEod", [chunk(
        ["ms_of_day", "open", "high", "low", "close", "volume", "count", "bid", "ask", "date"],
        [[5, Price(1, 0), Price(2, 0), Price(3, 0), Price(4, 0), 1000, 12, Price(5, 0),
          Price(6, 0), 20240102]])])
    client = connect()
    got = client.index_history_price("SPX", "20240102", "60000")
    assert [(d["price"], d["price_type"]) for d in got] == [(7e9, 25), (0.0, 0), (0.0, -1)]
    [eod] = client.stock_history_eod("AAPL", "20240102", "20240102")
    assert [eod[k] for k in ("open", "high", "low", "close", "bid", "ask")] == [0.0] * 6
    assert (eod["volume"], eod["count"]) == (1000, 12)


TRADE_QUOTE_HEADERS = ["ms_of_day", "price", "bid", "ask", "quote_price_type", "date"]


@pytest.mark.parametrize("trade_type, quote_type, price, bid, ask", [
    (0, 8, 0.0, 1.22, 1.24),       # the quote keeps its prices when the trade has none
    (8, 0, 1.23, 1.22, 1.24),      # no quote price type: the trade's serves
    (8, -4, 1.23, 1.22, 1.24),
    (8, 10, 1.23, 122.0, 124.0),   # each its own
    (10, 8, 123.0, 1.22, 1.24),
    (7, 25, 0.123, 122e9, 124e9),
])
def test_trade_quote_bid_and_ask_use_the_quote_price_type(fakes, trade_type, quote_type,
                                                          price, bid, ask):
    # The price cells of bid and ask carry types of their own, which are not kept.
    row = [1, Price(123, trade_type), Price(122, 3), Price(124, 12), quote_type, 20240102]
    fakes.kplx.script("GetStockHistoryTradeQuote", [chunk(TRADE_QUOTE_HEADERS, [row])])
    [d] = connect().stock_history_trade_quote("AAPL", "20240102")
    assert (d["price"], d["bid"], d["ask"]) == (price, bid, ask)
    assert "quote_price_type" not in d and "price_type" not in d
