"""The binding layer: keyword names, conversion failures, receivers of calls through the class,
and the interpreter's own failed allocations anywhere in a call (those of the library:
test_lifecycle.py)."""
import textwrap

import pytest

import quorvane
from fakes.harness import chunk
from support import EMAIL, PASSWORD, Raises, connect, run_python

GREEKS = (100.0, 100.0, 0.05, 0.0, 1.0, 10.0)


def plain_function_message(keyword):
    """What the interpreter says for the same keyword given to a function of its own."""
    def f(symbol):
        pass
    with pytest.raises(TypeError) as info:
        f(**{keyword: "x"})
    return str(info.value).replace("plain_function_message.<locals>.f", "{}")


# A NUL inside a keyword must not end its name there; a lone surrogate cannot be UTF-8 at all.
BAD_KEYWORDS = ["symbol\x00junk", "is_call\x00", "\x00", "symbol\udc80", "\udcff"]


@pytest.mark.parametrize("keyword", BAD_KEYWORDS)
def test_keywords_that_are_no_parameter_name_are_refused(keyword):
    expected = plain_function_message(keyword)
    calls = [
        ("all_greeks", lambda kw: quorvane.all_greeks(*GREEKS, **kw)),
        ("implied_volatility", lambda kw: quorvane.implied_volatility(*GREEKS, **kw)),
        ("to_dataframe", lambda kw: quorvane.to_dataframe([], **kw)),
        ("to_polars", lambda kw: quorvane.to_polars([], **kw)),
        ("Credentials.__new__", lambda kw: quorvane.Credentials(EMAIL, PASSWORD, **kw)),
        ("Credentials.from_file", lambda kw: quorvane.Credentials.from_file("/nonexistent", **kw)),
    ]
    for name, call in calls:
        with pytest.raises(TypeError) as info:
            call({keyword: True})
        assert str(info.value) == expected.format(name), name


@pytest.mark.parametrize("keyword", BAD_KEYWORDS)
def test_client_methods_refuse_such_keywords_and_send_nothing(fakes, keyword):
    client = connect()
    expected = plain_function_message(keyword)
    calls = [
        ("Quorvane.index_list_dates", lambda kw: client.index_list_dates(**kw)),
        ("Quorvane.stock_history_eod",
         lambda kw: client.stock_history_eod("AAPL", "20240102", **kw)),
        ("subscribe_quotes", lambda kw: client.subscribe_quotes(**kw)),
        ("contract_lookup", lambda kw: client.contract_lookup(**kw)),
        ("next_event", lambda kw: client.next_event(**kw)),
        ("Quorvane.__new__",
         lambda kw: quorvane.Quorvane(quorvane.Credentials(EMAIL, PASSWORD),
                                      quorvane.Config.dev(), **kw)),
    ]
    logins = len(fakes.login.requests())
    for name, call in calls:
        with pytest.raises(TypeError) as info:
            # The real parameter name is there too: a match on its prefix must not win.
            call({keyword: "SPX"})
        assert str(info.value) == expected.format(name), name
    assert not fakes.kplx.requests()
    assert len(fakes.login.requests()) == logins


class TwoArgumentError(Exception):
    def __init__(self, code, detail):
        super().__init__(code, detail)


class TypeErrorSubclass(TypeError):
    def __init__(self, code, detail):
        super().__init__(f"{code}: {detail}")


# (parameter, call with the failing argument in that parameter's place)
CONVERSIONS = [
    ("spot", lambda c, bad: quorvane.all_greeks(bad, *GREEKS[1:], True)),
    ("option_price", lambda c, bad: quorvane.implied_volatility(*GREEKS[:5], bad, False)),
    ("ticks", lambda c, bad: quorvane.to_dataframe(bad)),
    ("ticks", lambda c, bad: quorvane.to_polars(bad)),
    ("id", lambda c, bad: c.contract_lookup(bad)),
    ("timeout_ms", lambda c, bad: c.next_event(bad)),
    ("exp_date", lambda c, bad: c.subscribe_option_quotes("SPY", bad, True, 1)),
]


def test_conversion_failures_other_than_type_errors_pass_unchanged(fakes):
    client = connect()
    for param, call in CONVERSIONS:
        for error in [UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"),
                      TwoArgumentError(7, "seven"), ValueError("no number today"), KeyError("k")]:
            with pytest.raises(BaseException) as info:
                call(client, Raises(error))
            assert info.value is error, (param, repr(info.value))


def test_type_errors_of_a_conversion_get_the_argument_prefix(fakes):
    client = connect()
    for param, call in CONVERSIONS:
        cause = RuntimeError("root")
        error = TypeError("not a number")
        error.__cause__ = cause
        with pytest.raises(TypeError) as info:
            call(client, Raises(error))
        assert str(info.value) == f"argument '{param}': not a number"
        assert info.value.__cause__ is cause
        # A subclass whose constructor wants other arguments is still reported, as a TypeError.
        with pytest.raises(TypeError) as info:
            call(client, Raises(TypeErrorSubclass(3, "x")))
        assert str(info.value) == f"argument '{param}': 3: x", param
    with pytest.raises(TypeError) as info:
        quorvane.all_greeks("1.0", *GREEKS[1:], True)
    assert str(info.value).startswith("argument 'spot': must be real number, not str")


# Methods that run a historical query, called through the class with a receiver of another type.
RECEIVER_CALLS = [
    ("option_history_ohlc", ("SPY", "20240119", "470000", "C", "20240102", "60000")),
    ("option_list_symbols", ()),
    ("stock_history_eod", ("AAPL", "20240102", "20240103")),
    ("stock_history_eod_df", ("AAPL", "20240102", "20240103")),
    ("index_list_dates", ("SPX",)),
]


@pytest.mark.parametrize("name, args", RECEIVER_CALLS)
def test_query_methods_check_the_receiver_of_a_call_through_the_class(fakes, name, args):
    method = getattr(quorvane.Quorvane, name)
    for receiver, type_name in [(5, "int"), (quorvane.Config.dev(), "quorvane.Config"),
                                (None, "NoneType")]:
        with pytest.raises(TypeError) as info:
            method(receiver, *args)
        assert str(info.value) == f"'{type_name}' object is not an instance of 'Quorvane'"
    assert not fakes.kplx.requests()
    if args:  # binding comes first: a surplus argument is reported before the receiver
        with pytest.raises(TypeError, match=rf"^Quorvane.{name}\(\) takes {len(args)} positional"):
            method(5, *args, "surplus")
    with pytest.raises(TypeError):
        method()


def test_calls_through_the_class_and_the_instance_agree(fakes):
    fakes.kplx.script("*", [chunk(["symbol", "date"], [["SPX", "20240102"], ["NDX", "20240103"]])])
    client = connect()
    assert quorvane.Quorvane.index_list_symbols(client) == client.index_list_symbols() == ["SPX", "NDX"]
    assert quorvane.Quorvane.index_list_dates(client, symbol="SPX") == ["20240102", "20240103"]
    assert repr(connect()).startswith("Quorvane(")


class Text(str):
    pass


def test_symbols_arguments(fakes):
    fakes.kplx.script("*", [chunk(["ms_of_day", "price", "date"], [])])
    client = connect()
    refused = [
        ({"SPX"}, "'set' object is not an instance of 'Sequence'"),
        ((s for s in ["SPX"]), "'generator' object is not an instance of 'Sequence'"),
        (None, "'None' is not an instance of 'Sequence'"),
        ({"SPX": 1}, "'dict' object is not an instance of 'Sequence'"),
        (b"SPX", "'int' object is not an instance of 'str'"),
        (range(2), "'int' object is not an instance of 'str'"),
        (["SPX", 5], "'int' object is not an instance of 'str'"),
        (Text("SPX"), "Can't extract `str` to `Vec`"),
        ("SPX", "Can't extract `str` to `Vec`"),
        (Raises(TypeError("no more")), "no more"),
    ]
    for symbols, reason in refused:
        with pytest.raises(TypeError) as info:
            client.index_snapshot_price(symbols)
        assert str(info.value) == f"argument 'symbols': {reason}", symbols
    error = ValueError("no more")
    with pytest.raises(ValueError) as info:
        client.index_snapshot_price(Raises(error))
    assert info.value is error
    with pytest.raises(UnicodeEncodeError):
        client.index_snapshot_ohlc(["SPX", "ND\udc80X"])
    assert not fakes.kplx.requests()

    assert client.index_snapshot_price((Text("SPX"), "", Text("NDX"))) == []
    [request] = fakes.kplx.requests()
    assert request.decoded()["params"] == b"\x0a\x03SPX\x0a\x00\x0a\x03NDX"


def test_text_arguments_lone_surrogates_and_str_subclasses(fakes, tmp_path):
    client = connect()
    bad = "AA\udc80PL"
    for call in [lambda: client.stock_history_eod(bad, "20240102", "20240103"),
                 lambda: client.stock_history_eod("AAPL", "20240102", bad),
                 lambda: quorvane.Credentials(bad, PASSWORD),
                 lambda: quorvane.Credentials(EMAIL, bad),
                 lambda: quorvane.Credentials.from_file(bad),
                 lambda: client.subscribe_quotes(bad),
                 lambda: client.subscribe_option_trades(bad, 20240119, True, 1),
                 lambda: client.subscribe_full_trades(bad)]:
        with pytest.raises(UnicodeEncodeError):  # the interpreter's own, unprefixed
            call()
    assert not fakes.kplx.requests()

    # A str subclass is a text wherever one is expected.
    path = tmp_path / "creds.txt"
    path.write_text(f"{EMAIL}\n{PASSWORD}\n")
    assert repr(quorvane.Credentials(Text(" A@B.C "), Text("p"))) == 'Credentials(email="a@b.c")'
    assert repr(quorvane.Credentials.from_file(Text(str(path)))) == f'Credentials(email="{EMAIL}")'
    fakes.kplx.script("GetStockHistoryEod", [chunk(["ms_of_day", "date"], [[1, 20240102]])])
    assert len(client.stock_history_eod(Text("AAPL"), Text("20240102"), Text("20240103"))) == 1
    for call in [lambda: client.subscribe_quotes(Text("AAPL")),
                 lambda: client.subscribe_full_trades(Text("stock"))]:
        with pytest.raises(RuntimeError, match="streaming not started"):  # converted, then refused
            call()


PYTHON_ALLOC_SWEEP = textwrap.dedent("""
    import collections, sys, _testcapi
    import quorvane
    client = quorvane.Quorvane(quorvane.Credentials(sys.argv[2], sys.argv[3]),
                               quorvane.Config.dev())
    call = {
        "all_greeks": lambda: quorvane.all_greeks(100, 100, 0.05, 0, 1, 10, True),
        "dict query": lambda: client.stock_history_eod("AAPL", "20240102", "20240103"),
    }[sys.argv[1]]
    call()
    seen = collections.Counter()
    for n in range(400):
        _testcapi.set_nomemory(n, n + 1)
        try:
            call()
            seen["returned"] += 1
        except BaseException as e:
            seen[type(e).__name__] += 1
        finally:
            _testcapi.remove_mem_hooks()
    print(sorted(seen))
""")


@pytest.mark.parametrize("call", ["all_greeks", "dict query"])
def test_a_failed_python_allocation_anywhere_in_a_call_is_memory_error(fakes, call):
    # Each run fails one allocation of the interpreter's, at every place in turn: building the
    # records' dicts included, the call raises the interpreter's own MemoryError.
    pytest.importorskip("_testcapi")
    fakes.kplx.script("GetStockHistoryEod",
                      [chunk(["ms_of_day", "open", "close", "date"], [[1, 2, 3, 20240102]] * 3)])
    done = run_python(PYTHON_ALLOC_SWEEP, call, EMAIL, PASSWORD, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["['MemoryError', 'returned']"]
