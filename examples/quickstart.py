"""Greeks of an example option, computed locally."""
import quorvane

greeks = quorvane.all_greeks(spot=100.0, strike=100.0, rate=0.05, div_yield=0.0, tte=1.0,
                             option_price=10.45, is_call=True)
print("Greeks of a one-year at-the-money call priced 10.45:")
for name, value in greeks.items():
    print(f"  {name:>10} = {value: .6f}")
iv, err = quorvane.implied_volatility(100.0, 100.0, 0.05, 0.0, 1.0, 10.45, True)
print(f"implied volatility {iv:.5f} (relative error {err:.2e})")
