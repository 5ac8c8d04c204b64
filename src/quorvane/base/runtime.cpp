#include "quorvane/base/runtime.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include <curl/curl.h>
#include <grpc/support/log.h>

#include "quorvane/base/error.hpp"
#include "quorvane/base/fault.hpp"
#include "quorvane/base/grpc_lifetime.hpp"
#include "quorvane/base/log.hpp"

namespace quorvane::runtime {
namespace {

std::mutex g_build_mutex;
std::atomic<bool> g_built{false};

// gRPC writes to stderr by default; its messages go to our logger instead.
void grpc_log(gpr_log_func_args* args) {
    auto level = spdlog::level::debug;
    if (args->severity == GPR_LOG_SEVERITY_ERROR) level = spdlog::level::err;
    if (!log::enabled(log::Target::Direct, level)) return;
    // gRPC's messages can quote what a peer sent.
    log::event(log::Target::Direct, level, "grpc", log::kv("message", log::escape(args->message)),
               log::kv("file", args->file));
}

}  // namespace

bool is_built() { return g_built.load(std::memory_order_acquire); }

void ensure() {
    if (is_built()) return;
    std::lock_guard lock(g_build_mutex);
    if (is_built()) return;
    // Test hook: nothing else makes the build fail on demand, and the retry after a failure is
    // behaviour worth proving. Read at each attempt, so a process can clear it and try again.
    if (const char* fail = std::getenv("QUORVANE_FAIL_RUNTIME_BUILD"); fail && *fail)
        throw FatalError(std::string("building the asynchronous runtime failed: ") + fail);
    fault::read_environment();
    gpr_set_log_function(grpc_log);
    detail::prepare_process_hooks();
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK)
        throw FatalError(std::string("building the asynchronous runtime failed: ") +
                         curl_easy_strerror(rc));
    g_built.store(true, std::memory_order_release);
}

}  // namespace quorvane::runtime
