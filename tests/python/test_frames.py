import sys
import textwrap

import pytest

import quorvane
from support import Raises, run_python

DICTS = [{"ms_of_day": 1, "close": 1.5, "date": 20240102},
         {"ms_of_day": 2, "close": 2.5, "date": 20240103}]


@pytest.mark.parametrize("ticks", [DICTS, tuple(DICTS)])
def test_to_dataframe_and_polars_accept_sequences(ticks):
    import pandas
    import polars
    df = quorvane.to_dataframe(ticks)
    assert df.equals(pandas.DataFrame(list(ticks)))
    assert list(df.columns) == ["ms_of_day", "close", "date"]
    assert quorvane.to_polars(ticks=ticks).equals(polars.from_dicts(list(ticks)))


@pytest.mark.parametrize("empty", [[], ()])
def test_empty_sequences_convert_as_pandas_and_polars_do(empty):
    # A frame without rows or columns; polars cannot infer a schema from nothing.
    import pandas
    import polars
    df = quorvane.to_dataframe(empty)
    assert df.shape == (0, 0) and df.equals(pandas.DataFrame([]))
    with pytest.raises(polars.exceptions.NoDataError):
        quorvane.to_polars(empty)


@pytest.mark.parametrize("bad", ["abc", (d for d in DICTS), {"a": 1}, 5, None])
def test_non_sequences_raise_type_error_naming_ticks(bad):
    for f in (quorvane.to_dataframe, quorvane.to_polars):
        with pytest.raises(TypeError, match=r"^argument 'ticks'"):
            f(bad)


def test_errors_while_iterating_ticks():
    root = ValueError("root")
    bad = TypeError("bad item")
    bad.__cause__ = root
    for f in (quorvane.to_dataframe, quorvane.to_polars):
        # A TypeError is renamed after the argument and keeps its cause ...
        with pytest.raises(TypeError) as info:
            f(Raises(bad))
        assert str(info.value) == "argument 'ticks': bad item"
        assert info.value.__cause__ is root
        # ... any other exception passes unchanged.
        with pytest.raises(KeyError) as info:
            f(Raises(KeyError("k")))
        assert info.value.args == ("k",)


def test_argument_binding():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'ticks'"):
        quorvane.to_dataframe()
    with pytest.raises(TypeError, match="unexpected keyword argument 'rows'"):
        quorvane.to_polars(rows=[])


def test_docstrings():
    assert quorvane.to_dataframe.__text_signature__ == "(ticks)"
    assert quorvane.to_dataframe.__doc__.splitlines() == [
        "Convert a list of tick dicts to a pandas DataFrame.", "",
        "Requires pandas to be installed (``pip install pandas``).", "", "Example::", "",
        '    ticks = client.stock_history_eod("AAPL", "20240101", "20240301")',
        "    df = quorvane.to_dataframe(ticks)"]
    assert quorvane.to_polars.__doc__.splitlines() == [
        "Convert a list of tick dicts to a polars DataFrame.", "",
        "Requires polars: `pip install quorvane[polars]`", "", "Example:", "",
        '    ticks = client.stock_history_eod("AAPL", "20240101", "20240301")',
        "    df = quorvane.to_polars(ticks)"]


def test_missing_pandas_and_polars_messages_then_recovery():
    # A blocker on sys.meta_path makes the imports fail; removing it makes them work again.
    code = textwrap.dedent("""
        import sys, quorvane
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name.split('.')[0] in ('pandas', 'polars'):
                    raise ImportError('blocked')
        sys.meta_path.insert(0, Block())
        for f in (quorvane.to_dataframe, quorvane.to_polars):
            try:
                f([{'a': 1}])
            except RuntimeError as e:
                print(repr(str(e)), e.__cause__ is None, e.__context__ is None)
        try:
            quorvane.to_dataframe('abc')
        except TypeError:
            print('TypeError first')
        sys.meta_path.pop(0)
        print(len(quorvane.to_dataframe([{'a': 1}])))
    """)
    out = run_python(code, timeout=120, check=True).stdout.splitlines()
    assert out == [
        "'pandas is required for DataFrame conversion. Install with: pip install pandas' True True",
        "'polars is not installed. Install it with: pip install quorvane[polars]' True True",
        "TypeError first",
        "1",
    ]


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), MemoryError(), ValueError("broken")])
def test_only_a_failed_import_becomes_the_install_hint(monkeypatch, raised):
    # An import that ends in anything but ImportError (an interrupt, no memory, a pandas that
    # fails as it loads) reaches the caller as it was raised.
    class Raise:
        def find_spec(self, name, path=None, target=None):
            if name in ("pandas", "polars"):
                raise raised
    for name in ("pandas", "polars"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.setattr(sys, "meta_path", [Raise(), *sys.meta_path])
    for f in (quorvane.to_dataframe, quorvane.to_polars):
        with pytest.raises(type(raised)) as info:
            f([{"a": 1}])
        assert info.value is raised
