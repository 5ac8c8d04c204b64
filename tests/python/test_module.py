import inspect
import os
import sys
import textwrap

import pytest

import quorvane
from support import run_python

ALL_GREEKS_DOC = """Compute all 22 Black-Scholes Greeks + IV in one call.

Args:
    spot: Underlying spot price
    strike: Option strike price
    rate: Risk-free interest rate
    div_yield: Continuous dividend yield
    tte: Time to expiration in years
    option_price: Market price of the option
    is_call: True for call, False for put

Returns:
    Dict with keys: value, delta, gamma, theta, vega, rho, iv, iv_error,
    vanna, charm, vomma, veta, speed, zomma, color, ultima,
    d1, d2, dual_delta, dual_gamma, epsilon, lambda"""

PARAMS = "(spot, strike, rate, div_yield, tte, option_price, is_call)"


def test_all_lists_registered_names_in_order():
    expected = ["Credentials", "Config", "Quorvane", "all_greeks", "implied_volatility",
                "to_dataframe", "to_polars", "PanicException"]
    # Every registered name is public, in registration order, and nothing else is added.
    assert quorvane.__all__ == [n for n in expected if hasattr(quorvane, n)]
    public = {n for n in vars(quorvane) if not n.startswith("_")}
    assert public == set(quorvane.__all__)


PANIC = textwrap.dedent("""
    import quorvane
    try:
        quorvane.Quorvane(quorvane.Credentials("a@example.com", "p"), quorvane.Config.dev())
    except quorvane.PanicException as e:
        print(type(e) is quorvane.PanicException, e.args)
""")


def test_the_fatal_error_class_is_on_the_module_and_catches_a_fatal_error():
    panic = quorvane.PanicException
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    assert (panic.__module__, panic.__name__) == ("quorvane", "PanicException")
    # The class on the module is the one a fatal error raises (here: the runtime fails to build).
    env = dict(os.environ, QUORVANE_FAIL_RUNTIME_BUILD="no threads today")
    done = run_python(PANIC, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == \
        ["True ('building the asynchronous runtime failed: no threads today',)"]


def test_greeks_docstrings_and_signatures():
    assert quorvane.all_greeks.__doc__ == ALL_GREEKS_DOC
    assert quorvane.all_greeks.__text_signature__ == PARAMS
    assert quorvane.implied_volatility.__doc__ == \
        "Compute implied volatility via bisection.\n\nReturns:\n    Tuple of (iv, error)"
    assert str(inspect.signature(quorvane.implied_volatility)) == PARAMS
    assert quorvane.all_greeks.__module__ == "quorvane"


def test_import_starts_no_thread():
    code = textwrap.dedent("""
        import threading, os
        before = len(os.listdir('/proc/self/task'))
        import quorvane
        quorvane.all_greeks(100, 100, 0.05, 0, 1, 10, True)
        print(len(os.listdir('/proc/self/task')) - before)
    """)
    out = run_python(code, timeout=60, check=True).stdout.strip()
    assert out == "0"


SUB_INTERPRETER = textwrap.dedent("""
    try:
        import _interpreters as subs
    except ImportError:
        import _xxsubinterpreters as subs
    interp = subs.create()
    try:
        failure = subs.run_string(interp, "import quorvane")
    except Exception as e:
        failure = e
    subs.destroy(interp)
    text = " ".join(str(part) for part in (failure, getattr(failure, "msg", "")))
    print("does not support loading in subinterpreters" in text)
    import quorvane
    print(repr(quorvane.Config.dev()).startswith("Config("))
""")


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the module slot is new in Python 3.12")
def test_sub_interpreters_are_refused():
    # The module keeps its types and interned names in process-wide statics.
    out = run_python(SUB_INTERPRETER, timeout=60, check=True).stdout.splitlines()
    assert out == ["True", "True"]
