// quorvane.Config: one DirectConfig preset. It has no constructor, only the two presets.
#include "classes/classes.hpp"
#include "exports/exports.hpp"
#include "py/boxed.hpp"
#include "py/fatal.hpp"

#include <string>

namespace quorvane::python {
namespace {

PyObject* config_production(PyObject*, PyObject*) {
    return py::guarded("Config.production",
                       [] { return py::box(&config_type(), DirectConfig::production()); });
}

PyObject* config_dev(PyObject*, PyObject*) {
    return py::guarded("Config.dev", [] { return py::box(&config_type(), DirectConfig::dev()); });
}

// Reached only through config_type's tp_repr, which cannot be subclassed, so `self` is always an
// instance and config_of does not return nullptr here.
PyObject* config_repr(PyObject* self) {
    return py::guarded("Config.__repr__", [&]() -> PyObject* {
        const DirectConfig& c = *config_of(self);
        // Only the host, port and the number of wqtr hosts are shown. For example, host "h", port
        // 443 and three hosts give "Config(kplx=h:443, wqtr_hosts=3)".
        const std::string text = "Config(kplx=" + c.kplx_host + ":" + std::to_string(c.kplx_port) +
                                 ", wqtr_hosts=" + std::to_string(c.wqtr_hosts.size()) + ")";
        // The host comes from the environment and need not be valid UTF-8.
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    });
}

// Both entries are METH_STATIC, so they are called on the class itself, and METH_NOARGS, so their
// second argument is always null. The table ends with the sentinel CPython requires.
PyMethodDef kMethods[] = {
    {"production", config_production, METH_NOARGS | METH_STATIC,
     "production()\n--\n\n"
     "Production configuration (the Kestova production data centre named by the deployment "
     "settings)."},
    {"dev", config_dev, METH_NOARGS | METH_STATIC,
     "dev()\n--\n\n"
     "Dev configuration (shorter timeouts)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject& config_type() {
    // The lambda runs once, on the first call; make_config_type later readies this same object.
    static PyTypeObject type = [] {
        PyTypeObject t = py::blank_static_type();
        t.tp_name = "quorvane.Config";
        // The DirectConfig lives inline in the object through the Boxed wrapper, and boxed_dealloc
        // destroys it when the instance goes.
        t.tp_basicsize = sizeof(py::Boxed<DirectConfig>);
        t.tp_dealloc = py::boxed_dealloc<DirectConfig>;
        t.tp_repr = config_repr;
        // No tp_new: calling the class raises "cannot create 'quorvane.Config' instances".
        t.tp_flags =
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
        t.tp_methods = kMethods;
        return t;
    }();
    return type;
}

// Gives nullptr, with no exception set, when `obj` is not a Config.
const DirectConfig* config_of(PyObject* obj) { return py::unbox<DirectConfig>(obj, config_type()); }

PyObject* make_config_type(PyObject*) { return py::ready_type(config_type()); }

}  // namespace quorvane::python
