"""The stock queries and the option list and snapshot queries, end to end against the fake.

The table of these queries (support.STOCK_OPTION_QUERIES) gives for each the method's arguments,
the gRPC method it calls, the query message it must send and the reply it gets with the result
that reply must give.
"""
import pandas
import pandas.api.internals
import pytest

import quorvane
from fakes.harness import Price, chunk
from support import EOD, FRAME_VARIANTS, OHLC, QUOTE, STOCK_OPTION_QUERIES, TRADE, connect


@pytest.mark.parametrize("name, args, rpc, params, reply, result", STOCK_OPTION_QUERIES)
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
    ours = [q.values[0] for q in STOCK_OPTION_QUERIES] + FRAME_VARIANTS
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


FRAME_QUERIES = [
    ("stock_history_eod", ("AAPL", "20240102", "20240103"), "GetStockHistoryEod", EOD),
    ("stock_history_ohlc", ("AAPL", "20240102", "1m"), "GetStockHistoryOhlc", OHLC),
    ("stock_history_trade", ("AAPL", "20240102"), "GetStockHistoryTrade", TRADE),
    ("stock_history_quote", ("AAPL", "20240102", "1m"), "GetStockHistoryQuote", QUOTE),
]
# Rows per reply message. Uneven chunks, one of them empty; then many small messages (a frame
# gathers them into shared buffers of 1 MiB: these fill more than one) around a large one and an
# empty one.
CHUNK_SIZES = {
    "uneven": [1, 700, 0, 3, 500, 796],
    "many small": [1] * 300 + [1000] * 22 + [3000] + [1] * 40 + [0] + [150] * 30,
}


@pytest.mark.parametrize("block_constructor", [True, False], ids=["blocks", "no-blocks"])
@pytest.mark.parametrize("sizes", CHUNK_SIZES.values(), ids=CHUNK_SIZES.keys())
@pytest.mark.parametrize("name, args, rpc, kind", FRAME_QUERIES)
def test_frames_from_many_chunks_equal_pandas_of_the_dicts(fakes, monkeypatch, name, args, rpc,
                                                           kind, sizes, block_constructor):
    # Without pandas' block constructor (an older pandas) the frame is made from its columns.
    if not block_constructor:
        monkeypatch.delattr(pandas.api.internals, "create_dataframe_from_blocks")
    headers, row, _ = kind
    rows = [varied(row, k) for k in range(sum(sizes))]
    # Headers in the first chunk only; compressed or not by turns.
    chunks, at = [], 0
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


def test_only_a_missing_block_constructor_means_the_fallback(fakes, monkeypatch):
    # Any other error while looking for it reaches the caller.
    fakes.kplx.script("GetStockHistoryEod", [chunk(EOD[0], [EOD[1]])])
    monkeypatch.delattr(pandas.api.internals, "create_dataframe_from_blocks")

    def lookup(name):
        raise RecursionError(f"looking up {name}")
    monkeypatch.setattr(pandas.api.internals, "__getattr__", lookup, raising=False)
    with pytest.raises(RecursionError, match="create_dataframe_from_blocks"):
        connect().stock_history_eod_df("AAPL", "20240102", "20240103")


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
