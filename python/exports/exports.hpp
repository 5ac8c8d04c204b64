// The module's exports: every attribute the module adds, with its maker, in one table. Each maker
// is defined in the folder of what it makes, which includes this header so that the compiler holds
// the definition to the declaration here.
#pragma once

#include "py/ref.hpp"

#include <array>

namespace quorvane::python {

// A maker creates one attribute (a type, or a built-in function bound to `module`) and returns
// it as a new reference, or nullptr with the exception set; the module sets it.
PyObject* make_credentials_type(PyObject* module);    // classes/credentials.cpp
PyObject* make_config_type(PyObject* module);         // classes/config.cpp
PyObject* make_quorvane_type(PyObject* module);       // client/client.cpp
PyObject* make_all_greeks(PyObject* module);          // functions/greeks.cpp
PyObject* make_implied_volatility(PyObject* module);  // functions/greeks.cpp
PyObject* make_to_dataframe(PyObject* module);        // functions/frames.cpp
PyObject* make_to_polars(PyObject* module);           // functions/frames.cpp
PyObject* make_panic_exception(PyObject* module);     // module.cpp (the class of py/fatal.hpp)

struct Export {
    const char* name;
    PyObject* (*make)(PyObject* module);
};

// Registration order is the order of `__all__`.
inline constexpr std::array kExports = {
    Export{"Credentials", make_credentials_type},
    Export{"Config", make_config_type},
    Export{"Quorvane", make_quorvane_type},
    Export{"all_greeks", make_all_greeks},
    Export{"implied_volatility", make_implied_volatility},
    Export{"to_dataframe", make_to_dataframe},
    Export{"to_polars", make_to_polars},
    Export{"PanicException", make_panic_exception},
};

}  // namespace quorvane::python
