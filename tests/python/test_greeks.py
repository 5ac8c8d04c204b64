import math

import numpy as np
import pytest

import quorvane

KEYS = [
    "value", "delta", "gamma", "theta", "vega", "rho", "iv", "iv_error", "vanna", "charm",
    "vomma", "veta", "speed", "zomma", "color", "ultima", "d1", "d2", "dual_delta",
    "dual_gamma", "epsilon", "lambda",
]


def test_all_greeks_dict_order_and_values():
    g = quorvane.all_greeks(100, 100, 0.05, 0.0, 1.0, 10.45, True)
    assert list(g) == KEYS
    assert all(type(v) is float for v in g.values())
    assert g["iv"] == pytest.approx(0.19998, abs=5e-5)
    assert g["value"] == pytest.approx(10.45, abs=1e-3)
    assert g["lambda"] == pytest.approx(100 * g["delta"] / g["value"])


def test_all_greeks_zero_time_to_expiry():
    g = quorvane.all_greeks(100.0, 100.0, 0.05, 0.0, 0.0, 5.0, True)
    assert list(g) == KEYS
    assert all(v == 0.0 for v in g.values())


def test_implied_volatility_tuple_and_guards():
    assert quorvane.implied_volatility(100, 100, 0.05, 0, 0, 5, True) == (0.0, 0.0)
    assert quorvane.implied_volatility(100, 100, 0.05, 0, 1, 0, False) == (0.0, 0.0)
    r = quorvane.implied_volatility(100, 100, 0, 0, 1, 8, True)
    assert type(r) is tuple and len(r) == 2 and all(type(x) is float for x in r)
    assert r == quorvane.implied_volatility(100.0, 100.0, 0.0, 0.0, 1.0, 8.0, True)


def test_keywords_in_any_order_match_positional():
    pos = quorvane.all_greeks(100, 95, 0.03, 0.01, 0.5, 9.0, False)
    kw = quorvane.all_greeks(is_call=False, option_price=9.0, tte=0.5, div_yield=0.01,
                             rate=0.03, strike=95, spot=100)
    assert pos == kw


def test_is_call_accepts_bool_and_numpy_bool_only():
    assert quorvane.implied_volatility(100, 100, 0, 0, 1, 8, np.bool_(True)) == \
        quorvane.implied_volatility(100, 100, 0, 0, 1, 8, True)
    with pytest.raises(TypeError, match=r"^argument 'is_call'"):
        quorvane.implied_volatility(100, 100, 0, 0, 1, 8, 1)


@pytest.mark.parametrize("call, pattern", [
    (lambda f: f(1, 2, 3, 4, 5, 6), r"missing 1 required positional argument: 'is_call'"),
    (lambda f: f(1, 2, 3, 4, 5, 6, True, 8), r"takes 7 positional arguments but 8 were given"),
    (lambda f: f(1, 2, 3, 4, 5, 6, True, spot=1), r"got multiple values for argument 'spot'"),
    (lambda f: f(1, 2, 3, 4, 5, 6, True, bogus=1), r"got an unexpected keyword argument 'bogus'"),
    (lambda f: f("x", 2, 3, 4, 5, 6, True), r"^argument 'spot'"),
    (lambda f: f(1, 2, 3, 4, 5, None, True), r"^argument 'option_price'"),
])
def test_argument_errors(call, pattern):
    for f in (quorvane.all_greeks, quorvane.implied_volatility):
        with pytest.raises(TypeError, match=pattern):
            call(f)


def test_degenerate_inputs_never_raise():
    g = quorvane.all_greeks(float("nan"), 100, 0.05, 0, 1, 5, True)
    assert len(g) == 22
    assert math.isnan(g["value"]) or g["value"] >= 0


def test_a_cheap_option_comes_back_within_a_thousandth_in_price():
    # The solver stops once the model price is within 0.001 of the price given: for a 0.01
    # option, iv_error up to +-10 %, and that far it goes.
    errors = []
    for strike in range(100, 301):
        g = quorvane.all_greeks(100.0, float(strike), 0.0, 0.0, 0.5, 0.01, True)
        assert abs(g["value"] - 0.01) < 0.001, strike
        assert g["iv_error"] == pytest.approx((g["value"] - 0.01) / 0.01), strike
        errors.append(abs(g["iv_error"]))
    assert 0.09 < max(errors) < 0.1
