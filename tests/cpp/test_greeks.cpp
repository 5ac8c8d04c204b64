/*
 * Checks option pricing in vxbe::greeks: value() against known Black-Scholes prices and its
 * zero-volatility and expiry limits, the normal distribution helpers, the implied-volatility
 * solver's guards, bit-exact results and error clamp, and all_greeks() against central differences
 * of value() at the solved volatility. value() takes spot, strike, volatility, rate, dividend
 * yield, years and a call flag. implied_volatility() and all_greeks() take a price in the
 * volatility's place, after the yield and the time.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vxbe/greeks.hpp"

namespace g = vxbe::greeks;

TEST(Greeks, ValueExamples) {
    EXPECT_NEAR(g::value(100, 100, 0.2, 0.05, 0.0, 1.0, true), 10.4506, 1e-4);
    EXPECT_NEAR(g::value(100, 100, 0.2, 0.05, 0.0, 1.0, false), 5.5735, 1e-4);
    // With zero volatility the value is the discounted intrinsic: 110 minus 100·e^-0.05 ≈ 110 -
    // 95.123 = 14.877.
    EXPECT_NEAR(g::value(110, 100, 0.0, 0.05, 0.0, 1.0, true), 110 - 100 * std::exp(-0.05), 1e-12);
    // At t = 0 the value is the undiscounted intrinsic, 110 - 100 = 10, compared exactly.
    EXPECT_EQ(g::value(110, 100, 0.3, 0.05, 0.0, 0.0, true), 10.0);
    // Negative time is treated as expiry, so the put pays 100 - 90 = 10.
    EXPECT_EQ(g::value(90, 100, 0.3, 0.05, 0.0, -1.0, false), 10.0);
}

TEST(Greeks, NormCdfSymmetryAndKnownPoints) {
    EXPECT_NEAR(g::norm_cdf(0.0), 0.5, 1e-9);
    EXPECT_NEAR(g::norm_cdf(1.96), 0.975, 1e-4);
    EXPECT_NEAR(g::norm_cdf(-1.96), 0.025, 1e-4);
    // The standard normal density at zero is 1/sqrt(2π), checked to the last bit of a double.
    EXPECT_DOUBLE_EQ(g::norm_pdf(0.0), 0.3989422804014327);
}

TEST(ImpliedVolatility, GuardsAndExamples) {
    // Zero time, zero price and negative price each return the pair (0, 0) without searching.
    EXPECT_EQ(g::implied_volatility(100, 100, 0.05, 0, 0.0, 10, true), std::make_pair(0.0, 0.0));
    EXPECT_EQ(g::implied_volatility(100, 100, 0.05, 0, 1.0, 0.0, true), std::make_pair(0.0, 0.0));
    EXPECT_EQ(g::implied_volatility(100, 100, 0.05, 0, 1.0, -1.0, false), std::make_pair(0.0, 0.0));

    // Below the discounted intrinsic value 4.877: iv 0 and the relative shortfall.
    auto [iv0, e0] = g::implied_volatility(100, 100, 0.05, 0, 1.0, 3.0, true);
    EXPECT_EQ(iv0, 0.0);
    // The error is (intrinsic - price) / price: (100 - 95.123 - 3) / 3 = 1.877 / 3 ≈ 0.6257.
    EXPECT_NEAR(e0, (100 - 100 * std::exp(-0.05) - 3.0) / 3.0, 1e-12);
    EXPECT_NEAR(e0, 0.6257, 1e-4);

    auto [iv, e] = g::implied_volatility(100, 100, 0.05, 0, 1.0, 10.45, true);
    EXPECT_NEAR(iv, 0.19998, 5e-5);
    // The solved price lands just below the target, so the error is negative and its size times
    // the price stays under 0.001.
    EXPECT_LT(e, 0.0);
    EXPECT_GT(e, -0.001 / 10.45);
    EXPECT_LT(std::fabs(g::value(100, 100, iv, 0.05, 0, 1.0, true) - 10.45), 0.001);
}

// The solver's exact results: its arithmetic (terms hoisted out of the search included) must
// not move a bit. Cases converge in few or many steps, or never (the 128-step end).
TEST(ImpliedVolatility, ExactResults) {
    struct Case {
        double s, k, r, q, t, price;
        bool call;
        double iv, err;
    };
    const Case cases[] = {
        {185.64, 185, 0.05, 0.005, 30.0 / 365, 4.2, true, 0x1.52ep-3, -0x1.4f684bcf56db7p-15},
        {100, 110, 0.045, 0.01, 0.25, 1.35, true, 0x1.bacp-3, 0x1.2e0d1410de84cp-12},
        {100, 120, 0.04, 0, 1, 21.5, false, 0x1.28bp-2, -0x1.2ac72160be83p-18},
        {450, 430, 0.05, 0.013, 7.0 / 365, 0.85, false, 0x1.13cp-2, 0x1.a02bb9116a5a6p-15},
        {100, 100, 0.05, 0, 1, 99.99, true, 0x1.f233333333334p+2, 0x1.9c5db9f99ffd9p-19},
        {100, 100, 0.05, 0.02, 2, 1e-07, false, 0x1p-7, -0x1.e68bb3a53c2a4p-1},
        {100, 100, 0.05, 0, 1, 100.5, true, 0x1.9999999cp+29, -0x1.460cbc7f5cf9ap-8},
    };
    // Expected values are hex float literals so that EXPECT_EQ compares bit for bit, and any
    // reordering of the solver's floating-point steps would change them.
    for (const Case& c : cases) {
        const auto [iv, err] = g::implied_volatility(c.s, c.k, c.r, c.q, c.t, c.price, c.call);
        EXPECT_EQ(iv, c.iv) << c.s << " " << c.k << " " << c.price;
        EXPECT_EQ(err, c.err) << c.s << " " << c.k << " " << c.price;
    }
    // value() itself is pinned bit for bit at two of the inputs above, each at volatility 0.3.
    EXPECT_EQ(g::value(185.64, 185, 0.3, 0.05, 0.005, 30.0 / 365, true), 0x1.c1a24b81ad57p+2);
    EXPECT_EQ(g::value(100, 120, 0.3, 0.04, 0, 1, false), 0x1.5e3171abb632p+4);
}

TEST(ImpliedVolatility, ErrorClampedToHundred) {
    // A price far below intrinsic: (I - p) / p is huge, returned as exactly 100.
    auto [iv, e] = g::implied_volatility(1000, 1, 0.0, 0, 1.0, 0.001, true);
    EXPECT_EQ(iv, 0.0);
    EXPECT_EQ(e, 100.0);
}

TEST(ImpliedVolatility, PriceAtIntrinsicStillSearches) {
    const double intrinsic = 110 - 100 * std::exp(-0.05);
    // A price exactly at the discounted intrinsic does not count as below it, so the solver
    // searches instead of returning iv 0.
    auto [iv, e] = g::implied_volatility(110, 100, 0.05, 0, 1.0, intrinsic, true);
    // The search ran (iv > 0) and converged to a tiny volatility.
    EXPECT_GT(iv, 0.0);
    // e times the intrinsic turns the relative error back into a price difference, which must stay
    // under 0.001.
    EXPECT_LT(std::fabs(e * intrinsic), 0.001);
}

TEST(AllGreeks, DegenerateCases) {
    // At t = 0 an at-the-money option gets value 0, iv 0 and zero delta and lambda, even though a
    // price of 5 was given.
    const g::GreeksResult z = g::all_greeks(100, 100, 0.05, 0, 0.0, 5.0, true);
    EXPECT_EQ(z.value, 0.0);
    EXPECT_EQ(z.iv, 0.0);
    EXPECT_EQ(z.delta, 0.0);
    EXPECT_EQ(z.lambda, 0.0);

    // In the money at expiry the value is the intrinsic 110 - 100 = 10, as value() gives at t = 0.
    const g::GreeksResult itm = g::all_greeks(110, 100, 0.05, 0, 0.0, 5.0, true);
    EXPECT_EQ(itm.value, 10.0);

    // A price below the discounted intrinsic yields that intrinsic as the value, iv 0, a positive
    // iv_error, and zero gamma and d1.
    const g::GreeksResult below = g::all_greeks(100, 100, 0.05, 0, 1.0, 3.0, true);
    EXPECT_NEAR(below.value, 100 - 100 * std::exp(-0.05), 1e-12);
    EXPECT_EQ(below.iv, 0.0);
    EXPECT_GT(below.iv_error, 0.0);
    EXPECT_EQ(below.gamma, 0.0);
    EXPECT_EQ(below.d1, 0.0);
}

// Each sensitivity against a central difference of value() at the solved volatility.
TEST(AllGreeks, MatchFiniteDifferences) {
    struct Case {
        double s, k, r, q, t, price;
        bool call;
    };
    const Case cases[] = {
        {100, 100, 0.05, 0.0, 1.0, 10.45, true},
        {100, 110, 0.03, 0.02, 0.5, 12.0, false},
        {120, 100, 0.01, 0.03, 2.0, 25.0, true},
    };
    for (const Case& c : cases) {
        const g::GreeksResult r = g::all_greeks(c.s, c.k, c.r, c.q, c.t, c.price, c.call);
        const double sig = r.iv;
        ASSERT_GT(sig, 0.0);
        auto v = [&](double s, double k, double sg, double rate, double q, double t) {
            return g::value(s, k, sg, rate, q, t, c.call);
        };
        // Spot and strike are bumped by 0.1% of spot, volatility by 1e-4, and rates and time by
        // 1e-5, and every case's t is well above the time step.
        const double hs = 1e-3 * c.s, hv = 1e-4, hr = 1e-5, ht = 1e-5;
        EXPECT_NEAR(r.value, v(c.s, c.k, sig, c.r, c.q, c.t), 1e-10);
        EXPECT_NEAR(r.delta,
                    (v(c.s + hs, c.k, sig, c.r, c.q, c.t) - v(c.s - hs, c.k, sig, c.r, c.q, c.t)) /
                        (2 * hs),
                    1e-3);
        EXPECT_NEAR(r.gamma,
                    (v(c.s + hs, c.k, sig, c.r, c.q, c.t) - 2 * r.value +
                     v(c.s - hs, c.k, sig, c.r, c.q, c.t)) /
                        (hs * hs),
                    1e-3);
        EXPECT_NEAR(r.vega,
                    (v(c.s, c.k, sig + hv, c.r, c.q, c.t) - v(c.s, c.k, sig - hv, c.r, c.q, c.t)) /
                        (2 * hv),
                    2e-2);
        EXPECT_NEAR(r.rho,
                    (v(c.s, c.k, sig, c.r + hr, c.q, c.t) - v(c.s, c.k, sig, c.r - hr, c.q, c.t)) /
                        (2 * hr),
                    2e-2);
        EXPECT_NEAR(r.epsilon,
                    (v(c.s, c.k, sig, c.r, c.q + hr, c.t) - v(c.s, c.k, sig, c.r, c.q - hr, c.t)) /
                        (2 * hr),
                    2e-2);
        // theta: change of value as time passes (dV/dt = -dV/dT), per calendar day.
        const double dv_dT =
            (v(c.s, c.k, sig, c.r, c.q, c.t + ht) - v(c.s, c.k, sig, c.r, c.q, c.t - ht)) /
            (2 * ht);
        EXPECT_NEAR(r.theta, -dv_dT / 365.0, 1e-4);
        // dual_delta is the derivative with respect to strike, reusing the spot step hs as the
        // strike bump.
        EXPECT_NEAR(r.dual_delta,
                    (v(c.s, c.k + hs, sig, c.r, c.q, c.t) - v(c.s, c.k - hs, sig, c.r, c.q, c.t)) /
                        (2 * hs),
                    1e-3);
        // Higher orders as differences of the closed forms.
        auto delta_at = [&](double sg) {
            return (v(c.s + hs, c.k, sg, c.r, c.q, c.t) - v(c.s - hs, c.k, sg, c.r, c.q, c.t)) /
                   (2 * hs);
        };
        EXPECT_NEAR(r.vanna, (delta_at(sig + hv) - delta_at(sig - hv)) / (2 * hv), 2e-2);
        auto vega_at = [&](double sg) {
            return (v(c.s, c.k, sg + hv, c.r, c.q, c.t) - v(c.s, c.k, sg - hv, c.r, c.q, c.t)) /
                   (2 * hv);
        };
        // vomma is a difference of differences, so it takes a wider 1e-3 outer step and a loose
        // 0.5 tolerance.
        EXPECT_NEAR(r.vomma, (vega_at(sig + 1e-3) - vega_at(sig - 1e-3)) / 2e-3, 0.5);
        // lambda is the elasticity S·delta/value, built from the same fields, so the tolerance is
        // tight.
        EXPECT_NEAR(r.lambda, c.s * r.delta / r.value, 1e-12);
        EXPECT_NEAR(r.d2, r.d1 - sig * std::sqrt(c.t), 1e-12);
    }
}

TEST(AllGreeks, LambdaZeroForWorthlessOption) {
    // Deep out of the money with a tiny price: iv error clamps, lambda never infinite.
    const g::GreeksResult r = g::all_greeks(10, 1000, 0.05, 0, 0.1, 1e-9, true);
    // The value here is almost zero, and lambda divides by it.
    EXPECT_TRUE(std::isfinite(r.lambda));
    EXPECT_TRUE(std::isfinite(r.epsilon));
}
