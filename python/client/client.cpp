// quorvane.Quorvane: one connected client. The constructor runs the whole start-up with the GIL
// held; the streaming methods come from streaming.cpp, the query methods from the library's query
// table (queries.cpp).
#include "client/client.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classes/classes.hpp"
#include "exports/exports.hpp"
#include "py/args.hpp"
#include "py/boxed.hpp"
#include "py/errors.hpp"
#include "py/fatal.hpp"
#include "quorvane/base/grpc_lifetime.hpp"
#include "quorvane/base/lifetime.hpp"
#include "quorvane/base/runtime.hpp"

namespace quorvane::python {
namespace {

using ClientBox = py::Boxed<ClientState>;

PyObject* quorvane_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded("Quorvane.__new__", [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> kParams = {"creds", "config"};
        std::array<PyObject*, 2> a{};
        if (!py::bind_tuple_args("Quorvane.__new__", kParams, kParams.size(), args, kwargs,
                                 a.data()))
            return nullptr;
        const Credentials* creds = credentials_of(a[0]);
        if (!creds) {
            py::not_instance(a[0], "creds", "Credentials");
            return nullptr;
        }
        const DirectConfig* config = config_of(a[1]);
        if (!config) {
            py::not_instance(a[1], "config", "Config");
            return nullptr;
        }
        runtime::ensure();
        // A shutdown of gRPC after an earlier client may still run: waited out with the
        // interpreter free, as it is no part of this client's start-up.
        Result<void> settled = [] {
            const py::GilRelease released;
            return runtime::wait_out_grpc_shutdown(std::chrono::steady_clock::now() +
                                                   direct::kConnectTimeout);
        }();
        if (!settled) return py::to_py_err(settled.error());
        // The start-up holds the GIL: two threads constructing clients run one after the other.
        auto client = unified::Quorvane::connect(*creds, *config);
        if (!client) return py::to_py_err(client.error());
        return py::emplace<ClientState>(
            type, std::shared_ptr<unified::Quorvane>(std::move(client).value()));
    });
}

PyObject* quorvane_repr(PyObject* self) {
    return py::guarded("Quorvane.__repr__", [&] {
        const bool streaming = client_of(self).is_streaming();
        return PyUnicode_FromFormat("Quorvane(historical=connected, streaming=%s)",
                                    streaming ? "connected" : "none");
    });
}

PyMethodDef* method_table() {
    static lifetime::NeverDestroyed<std::vector<PyMethodDef>> table([] {
        std::vector<PyMethodDef> t;
        for (auto methods : {streaming_methods(), query_methods()})
            t.insert(t.end(), methods.begin(), methods.end());
        t.push_back({nullptr, nullptr, 0, nullptr});
        return t;
    }());
    return table->data();
}

// Test hook (README, "Test hooks"): QUORVANE_HOLD_RELEASE names a file. Read once per
// process, on the first release, with the GIL held (Python may be setting the environment).
const std::string& hold_release_path() {
    static const lifetime::NeverDestroyed<std::string> path([] {
        const char* value = std::getenv("QUORVANE_HOLD_RELEASE");
        return std::string(value ? value : "");
    }());
    return *path;
}

// With the hook set: creates "<path>.held" and waits until "<path>" exists (at most 60 s), then
// removes "<path>.held". Called with the GIL released, so that another Python thread can see the
// hold and end it only while the release leaves the interpreter free.
void hold_release(const std::string& path) {
    if (path.empty()) return;
    namespace fs = std::filesystem;
    const fs::path wanted(path);
    const fs::path held(path + ".held");
    std::ofstream(held).close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ignored;
    while (!fs::exists(wanted, ignored)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr,
                         "quorvane: QUORVANE_HOLD_RELEASE: %s did not appear within 60 s; the "
                         "release goes on\n",
                         path.c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fs::remove(held, ignored);
}

}  // namespace

ClientState::~ClientState() {
    const auto how = runtime::release_of(facade->origin(), py::interpreter_finalizing());
    facade->release_as(how);
    switch (how) {
        case runtime::ClientRelease::LeaveToProcessEnd:
            lifetime::leave_to_process_end(std::move(events));
            return;
        case runtime::ClientRelease::KeepChannel: return;
        case runtime::ClientRelease::Close: {
            const std::string& hold = hold_release_path();
            py::GilRelease released;
            hold_release(hold);
            facade.reset();
            events.reset();
            return;
        }
    }
}

ClientState& state_of(PyObject* self) { return reinterpret_cast<ClientBox*>(self)->value; }

std::shared_ptr<unified::Quorvane> client_ptr(PyObject* self) { return state_of(self).facade; }

const unified::Quorvane& client_of(PyObject* self) { return *state_of(self).facade; }

PyTypeObject& quorvane_type() {
    static PyTypeObject type = [] {
        PyTypeObject t = py::blank_static_type();
        t.tp_name = "quorvane.Quorvane";
        t.tp_basicsize = sizeof(ClientBox);
        t.tp_dealloc = py::boxed_dealloc<ClientState>;
        t.tp_repr = quorvane_repr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
        t.tp_doc = "Quorvane(creds, config)\n--\n\n";
        t.tp_new = quorvane_new;
        t.tp_methods = method_table();
        return t;
    }();
    return type;
}

PyObject* make_quorvane_type(PyObject* module) {
    py::Ref type = py::Ref::steal(py::ready_type(quorvane_type()));
    if (!type) return nullptr;
    py::Ref module_name = py::Ref::steal(PyModule_GetNameObject(module));
    if (!module_name || install_query_methods(quorvane_type(), module_name.get()) < 0)
        return nullptr;
    return type.release();
}

}  // namespace quorvane::python
