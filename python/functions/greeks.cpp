// all_greeks and implied_volatility: the local option analytics, without a client.
#include "convert/convert.hpp"
#include "py/args.hpp"
#include "py/fatal.hpp"
#include "py/function.hpp"

#include <array>

#include "exports/exports.hpp"
#include "vxbe/greeks.hpp"

namespace quorvane::python {
namespace {

// Positional order, the field order of Inputs and the argument order of both analytic functions
// all match; index 6, is_call, is the only parameter that is not a float.
constexpr std::array<const char*, 7> kParams = {"spot", "strike",       "rate",   "div_yield",
                                                "tte",  "option_price", "is_call"};

// Fields start uninitialized; read_inputs fills them, and callers read them only after it
// succeeds.
struct Inputs {
    double spot, strike, rate, div_yield, tte, option_price;
    bool is_call;
};

bool read_inputs(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 Inputs& in) {
    // All seven parameters are required, so every slot of `a` is set once bind_args succeeds.
    std::array<PyObject*, kParams.size()> a{};
    if (!py::bind_args(fname, kParams, kParams.size(), args, nargs, kwnames, a.data()))
        return false;
    double* nums[] = {&in.spot, &in.strike, &in.rate, &in.div_yield, &in.tte, &in.option_price};
    // The six float conversions run in parameter order and stop at the first failure, whose
    // message names that parameter; `nums[i]` pairs with `kParams[i]`.
    for (size_t i = 0; i < 6; ++i)
        if (!py::arg_f64(a[i], kParams[i], *nums[i])) return false;
    // arg_bool refuses ints, so is_call=1 raises a TypeError rather than meaning True.
    return py::arg_bool(a[6], kParams[6], in.is_call);
}

PyObject* all_greeks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded("all_greeks", [&]() -> PyObject* {
        Inputs in;
        if (!read_inputs("all_greeks", args, nargs, kwnames, in)) return nullptr;
        const vxbe::greeks::GreeksResult g = vxbe::greeks::all_greeks(
            in.spot, in.strike, in.rate, in.div_yield, in.tte, in.option_price, in.is_call);
        return tick_to_dict(g);
    });
}

PyObject* implied_volatility(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return py::guarded("implied_volatility", [&]() -> PyObject* {
        Inputs in;
        if (!read_inputs("implied_volatility", args, nargs, kwnames, in)) return nullptr;
        // Same seven inputs as all_greeks; the pair comes back iv first, then its error.
        const auto [iv, err] = vxbe::greeks::implied_volatility(
            in.spot, in.strike, in.rate, in.div_yield, in.tte, in.option_price, in.is_call);
        py::Ref iv_obj = py::Ref::steal(PyFloat_FromDouble(iv));
        py::Ref err_obj = py::Ref::steal(PyFloat_FromDouble(err));
        // Both floats are made before the check, so if one fails the other is released by its Ref.
        if (!iv_obj || !err_obj) return nullptr;
        // PyTuple_Pack takes its own references; the Refs drop theirs on return, leaving the tuple
        // as the sole owner.
        return PyTuple_Pack(2, iv_obj.get(), err_obj.get());
    });
}

// The signature head lets inspect show the seven named parameters; the key list in the text
// describes the dict that tick_to_dict builds from GreeksResult.
PyMethodDef kAllGreeks = {
    "all_greeks", py::as_cfunction(all_greeks), METH_FASTCALL | METH_KEYWORDS,
    "all_greeks(spot, strike, rate, div_yield, tte, option_price, is_call)\n--\n\n"
    "Compute all 22 Black-Scholes Greeks + IV in one call.\n"
    "\n"
    "Args:\n"
    "    spot: Underlying spot price\n"
    "    strike: Option strike price\n"
    "    rate: Risk-free interest rate\n"
    "    div_yield: Continuous dividend yield\n"
    "    tte: Time to expiration in years\n"
    "    option_price: Market price of the option\n"
    "    is_call: True for call, False for put\n"
    "\n"
    "Returns:\n"
    "    Dict with keys: value, delta, gamma, theta, vega, rho, iv, iv_error,\n"
    "    vanna, charm, vomma, veta, speed, zomma, color, ultima,\n"
    "    d1, d2, dual_delta, dual_gamma, epsilon, lambda"};

PyMethodDef kImpliedVolatility = {
    "implied_volatility", py::as_cfunction(implied_volatility), METH_FASTCALL | METH_KEYWORDS,
    "implied_volatility(spot, strike, rate, div_yield, tte, option_price, is_call)\n--\n\n"
    "Compute implied volatility via bisection.\n"
    "\n"
    "Returns:\n"
    "    Tuple of (iv, error)"};

}  // namespace

PyObject* make_all_greeks(PyObject* module) { return py::module_function(&kAllGreeks, module); }
PyObject* make_implied_volatility(PyObject* module) {
    return py::module_function(&kImpliedVolatility, module);
}

}  // namespace quorvane::python
