/*
 * Prices European options under Black-Scholes with a continuous yield q, solves for the volatility
 * that reproduces a market price, and derives sensitivities at that volatility. implied_volatility
 * builds one Pricer and evaluates it many times, first to bracket the volatility and then to
 * narrow it down. all_greeks takes the volatility that search returns and evaluates closed-form
 * expressions at it. When time or volatility is zero, pricing falls back to the floored discounted
 * forward difference.
 */
#include "vxbe/greeks.hpp"

#include <algorithm>
#include <cfloat>

namespace vxbe::greeks {
namespace {

// Clamp to [lo, hi]; a NaN passes through unchanged.
double clamp_keep_nan(double x, double lo, double hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

// NaN and either infinity become zero; finite values pass unchanged.
double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

// The value of one option at expiry or without volatility: the larger of zero and the
// discounted forward difference.
double expiry_value(double s, double k, double r, double q, double t, bool is_call) {
    // A negative time counts as zero, so both discount factors are 1 and the value is max(s - k,
    // 0) for a call.
    const double tt = std::max(t, 0.0);
    const double fwd_s = s * std::exp(-q * tt);
    const double fwd_k = k * std::exp(-r * tt);
    return is_call ? std::max(fwd_s - fwd_k, 0.0) : std::max(fwd_k - fwd_s, 0.0);
}

// value() of one option at many volatilities, as the volatility search needs it: the terms
// free of sigma are computed once. The operations and their order are value()'s, so every
// price is the same to the last bit.
class Pricer {
public:
    // For negative t, sqrt(t) is NaN, but operator() never reads it then because it returns
    // through expiry_value first.
    Pricer(double s, double k, double r, double q, double t, bool is_call)
        : s_(s),
          k_(k),
          r_(r),
          q_(q),
          t_(t),
          is_call_(is_call),
          sqrt_t_(std::sqrt(t)),
          log_moneyness_(std::log(s / k)),
          spot_dq_(s * std::exp(-q * t)),
          strike_dr_(k * std::exp(-r * t)) {}

    double operator()(double sigma) const {
        if (sigma <= 0.0 || t_ <= 0.0) return expiry_value(s_, k_, r_, q_, t_, is_call_);
        const double d1 =
            ((sigma * sigma / 2.0 + (r_ - q_)) * t_ + log_moneyness_) / (sigma * sqrt_t_);
        const double d2 = d1 - sigma * sqrt_t_;
        if (is_call_) return spot_dq_ * norm_cdf(d1) - strike_dr_ * norm_cdf(d2);
        return strike_dr_ * norm_cdf(-d2) - spot_dq_ * norm_cdf(-d1);
    }

    // The discounted forward difference, floored at zero.
    double intrinsic() const {
        return is_call_ ? std::max(spot_dq_ - strike_dr_, 0.0)
                        : std::max(strike_dr_ - spot_dq_, 0.0);
    }

private:
    double s_, k_, r_, q_, t_;
    bool is_call_;
    double sqrt_t_, log_moneyness_, spot_dq_, strike_dr_;
};

}  // namespace

double value(double s, double k, double sigma, double r, double q, double t, bool is_call) {
    return Pricer(s, k, r, q, t, is_call)(sigma);
}

std::pair<double, double> implied_volatility(double s, double k, double r, double q, double t,
                                             double price, bool is_call) {
    if (t <= 0.0 || price <= 0.0) return {0.0, 0.0};

    const Pricer value_at(s, k, r, q, t, is_call);
    const double intrinsic = value_at.intrinsic();
    // A price below the floor cannot be reached by any volatility, so the volatility is 0 and the
    // error is the relative shortfall. For example, intrinsic 5 and price 4 give (5 - 4) / 4 =
    // 0.25.
    if (intrinsic > price) return {0.0, clamp_keep_nan((intrinsic - price) / price, -100.0, 100.0)};

    // Grows hi by a step that doubles each round (0.7, 1.1, 1.9, 3.5, ...) and stops at the first
    // value priced above the target. After 32 rounds without that, hi keeps its last, very large
    // value. hi is at least 0.7, so the starting sigma 0.5 always lies inside [0, hi].
    double hi = 0.5;
    double step = 0.2;
    for (int i = 0; i < 32; ++i) {
        hi = hi + step;
        if (value_at(hi) > price) break;
        step = step + step;
    }
    double lo = 0.0;
    double sigma = 0.5;
    // Each round moves sigma halfway toward lo if it is priced too high, otherwise halfway toward
    // hi. Because price rises with volatility, the root stays inside [lo, hi]. The search returns
    // once the price is within 0.001 in absolute terms, paired with the relative error clamped to
    // ±100.
    for (int i = 0; i < 128; ++i) {
        const double m = value_at(sigma);
        const double e = m - price;
        if (std::fabs(e) < 0.001) return {sigma, clamp_keep_nan(e / price, -100.0, 100.0)};
        if (m > price) {
            hi = sigma;
            sigma = sigma - (sigma - lo) * 0.5;
        } else {
            lo = sigma;
            sigma = sigma + (hi - sigma) * 0.5;
        }
    }
    // After 128 rounds without meeting the tolerance, the last sigma is returned with its own
    // relative error.
    return {sigma, clamp_keep_nan((value_at(sigma) - price) / price, -100.0, 100.0)};
}

GreeksResult all_greeks(double s, double k, double r, double q, double t, double price,
                        bool is_call) {
    GreeksResult g;
    const auto [iv, iv_error] = implied_volatility(s, k, r, q, t, price, is_call);
    g.iv = iv;
    g.iv_error = iv_error;
    // Only iv, iv_error and the expiry value are set here, because the closed forms below divide
    // by sigma and by t.
    if (t <= 0.0 || iv <= 0.0) {
        g.value = value(s, k, iv, r, q, t, is_call);
        return g;
    }

    const double sigma = iv;
    const double sqrt_t = std::sqrt(t);
    const double sig_sqrt_t = sigma * sqrt_t;
    const double d1 = ((sigma * sigma / 2.0 + (r - q)) * t + std::log(s / k)) / sig_sqrt_t;
    const double d2 = d1 - sig_sqrt_t;
    const double pdf_d1 = norm_pdf(d1);
    const double pdf_d2 = norm_pdf(d2);
    const double n_d1 = norm_cdf(d1);
    const double n_d2 = norm_cdf(d2);
    const double n_md1 = norm_cdf(-d1);
    const double n_md2 = norm_cdf(-d2);
    const double dq = std::exp(-q * t);
    const double dr = std::exp(-r * t);
    // Term shared by charm and color.
    const double y = 2.0 * (r - q) * t - d2 * sig_sqrt_t;

    g.value = is_call ? s * dq * n_d1 - k * dr * n_d2 : k * dr * n_md2 - s * dq * n_md1;
    g.delta = is_call ? dq * n_d1 : dq * (n_d1 - 1.0);
    g.gamma = dq * pdf_d1 / (s * sig_sqrt_t);
    const double theta_common = -s * dq * pdf_d1 * sigma / (2.0 * sqrt_t);
    const double theta_year = is_call ? theta_common + (q * s * dq * n_d1 - r * k * dr * n_d2)
                                      : theta_common + (r * k * dr * n_md2 - q * s * dq * n_md1);
    // Turns the yearly rate into a rate per calendar day.
    g.theta = theta_year / 365.0;
    g.vega = s * dq * sqrt_t * pdf_d1;
    g.rho = is_call ? k * t * dr * n_d2 : -k * t * dr * n_md2;
    g.vanna = -dq * pdf_d1 * d2 / sigma;
    const double charm_common = dq * pdf_d1 * y / (2.0 * t * sig_sqrt_t);
    g.charm = is_call ? q * dq * n_d1 - charm_common : -q * dq * n_md1 - charm_common;
    g.vomma = g.vega * d1 * d2 / sigma;
    g.veta =
        -s * dq * pdf_d1 * sqrt_t * (q + (r - q) * d1 / sig_sqrt_t - (1.0 + d1 * d2) / (2.0 * t));
    g.speed = -(dq * pdf_d1 / (s * sig_sqrt_t)) / s * (d1 / sig_sqrt_t + 1.0);
    g.zomma = dq * pdf_d1 * (d1 * d2 - 1.0) / (sigma * s * sig_sqrt_t);
    g.color = -dq * pdf_d1 / (2.0 * s * t * sig_sqrt_t) * (2.0 * q * t + 1.0 + d1 * y / sig_sqrt_t);
    g.ultima = clamp_keep_nan(
        -(g.vega / (sigma * sigma)) * (d1 * d2 * (1.0 - d1 * d2) + d1 * d1 + d2 * d2), -100.0,
        100.0);
    g.d1 = d1;
    g.d2 = d2;
    g.dual_delta = is_call ? -dr * n_d2 : dr * n_md2;
    g.dual_gamma = dr * pdf_d2 / (k * sig_sqrt_t);
    g.epsilon = finite_or_zero(is_call ? -s * t * dq * n_d1 : s * t * dq * n_md1);
    // Lambda is the elasticity s·delta/value. A value within DBL_EPSILON of zero yields 0 rather
    // than a huge ratio.
    g.lambda = std::fabs(g.value) <= DBL_EPSILON ? 0.0 : finite_or_zero(s * g.delta / g.value);
    return g;
}

}  // namespace vxbe::greeks
