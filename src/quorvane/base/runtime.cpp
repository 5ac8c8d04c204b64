#include "quorvane/base/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>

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

// ---- fork() ----------------------------------------------------------------------------------

enum class ForkState : uint8_t { Usable, ForkedWithGrpcInUse };

// Threads that may be starting gRPC (StartingGrpc). The fork handlers hold the mutex from before
// the fork to after it, so that none starts meanwhile and what they saw still holds at the fork.
std::mutex g_starting_mutex;
uint64_t g_starting = 0;
// Set by the prepare handler for the fork under way.
bool g_grpc_in_use_at_fork = false;
// This process's lot; children inherit it.
std::atomic<ForkState> g_state{ForkState::Usable};

// A process that cannot use gRPC leaves it alone, at forks too: its copy of gRPC's state may hold
// locks of threads that exist only in the process it was forked from.
bool grpc_left_alone() { return g_state.load() != ForkState::Usable; }

void before_fork() {
    g_starting_mutex.lock();
    g_grpc_in_use_at_fork = !grpc_left_alone() && (g_starting > 0 || grpc_is_initialized() != 0);
}

void after_fork_in_parent() { g_starting_mutex.unlock(); }

void after_fork_in_child() {
    if (g_grpc_in_use_at_fork) g_state = ForkState::ForkedWithGrpcInUse;
    g_starting = 0;  // the parent's threads are not in this process
    g_starting_mutex.unlock();
}

void register_fork_handlers() {
    static const bool registered =
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    if (!registered)
        throw FatalError("building the asynchronous runtime failed: cannot register fork handlers");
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
    gpr_set_log_function(grpc_log);
    register_fork_handlers();
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK)
        throw FatalError(std::string("building the asynchronous runtime failed: ") +
                         curl_easy_strerror(rc));
    g_built.store(true, std::memory_order_release);
}

Result<void> grpc_usable() {
    if (!grpc_left_alone()) return {};
    return Error::transport(std::string(kForkedWithGrpcInUse));
}

StartingGrpc::StartingGrpc() {
    std::lock_guard lock(g_starting_mutex);
    ++g_starting;
}

StartingGrpc::~StartingGrpc() {
    std::lock_guard lock(g_starting_mutex);
    --g_starting;
}

}  // namespace quorvane::runtime
