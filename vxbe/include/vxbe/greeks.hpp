// Black-Scholes-Merton value, greeks and implied volatility with a continuous dividend yield.
// Pure arithmetic on doubles: no state, no allocation, no failure path.
#pragma once

#include <cmath>
#include <utility>

namespace vxbe::greeks {

struct GreeksResult {
    double value = 0.0;
    double delta = 0.0;
    double gamma = 0.0;
    double theta = 0.0;
    double vega = 0.0;
    double rho = 0.0;
    double iv = 0.0;
    double iv_error = 0.0;
    double vanna = 0.0;
    double charm = 0.0;
    double vomma = 0.0;
    double veta = 0.0;
    double speed = 0.0;
    double zomma = 0.0;
    double color = 0.0;
    double ultima = 0.0;
    double d1 = 0.0;
    double d2 = 0.0;
    double dual_delta = 0.0;
    double dual_gamma = 0.0;
    double epsilon = 0.0;
    double lambda = 0.0;
};

inline double norm_pdf(double x) { return 0.3989422804014327 * std::exp(-x * x / 2.0); }

// Abramowitz-Stegun 26.2.17. N(-x) is always evaluated as norm_cdf(-x), never as 1 - N(x).
inline double norm_cdf(double x) {
    constexpr double p = 0.2316419;
    constexpr double b1 = 0.31938153, b2 = -0.356563782, b3 = 1.781477937, b4 = -1.821255978,
                     b5 = 1.330274429;
    auto poly = [&](double k) { return ((((b5 * k + b4) * k + b3) * k + b2) * k + b1) * k; };
    if (x >= 0.0) return 1.0 - norm_pdf(x) * poly(1.0 / (1.0 + p * x));
    return norm_pdf(x) * poly(1.0 / (1.0 - p * x));
}

double value(double spot, double strike, double sigma, double rate, double div_yield, double tte,
             bool is_call);

// Returns (iv, iv_error): bisection against value(), relative pricing error clamped to +-100.
std::pair<double, double> implied_volatility(double spot, double strike, double rate,
                                             double div_yield, double tte, double option_price,
                                             bool is_call);

GreeksResult all_greeks(double spot, double strike, double rate, double div_yield, double tte,
                        double option_price, bool is_call);

}  // namespace vxbe::greeks
