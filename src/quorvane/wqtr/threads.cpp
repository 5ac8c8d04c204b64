/*
 * Keeps the test-injected thread-start failures that spawn_thread reads, and logs the exception a
 * catch handler is holding.
 */
#include "quorvane/wqtr/threads.hpp"

#include <exception>
#include <mutex>
#include <vector>

#include "quorvane/base/lifetime.hpp"
#include "quorvane/base/log.hpp"

namespace quorvane::wqtr {
namespace detail {
namespace {

struct InjectedFailure {
    std::string name;
    int err;
};

struct InjectedFailures {
    std::mutex mutex;
    std::vector<InjectedFailure> failures;
};

// Stream threads may start while the process exits, after the static destructors.
InjectedFailures& injected() {
    static lifetime::NeverDestroyed<InjectedFailures> all;
    return *all;
}

}  // namespace

int take_injected_spawn_failure(std::string_view name) {
    InjectedFailures& injected = detail::injected();
    std::lock_guard lock(injected.mutex);
    // Only the first entry for the name is removed, so each injection fails one spawn and repeated
    // injections fail successive spawns in order. A return of 0 means none, so an injected 0 fails
    // nothing.
    for (auto it = injected.failures.begin(); it != injected.failures.end(); ++it) {
        if (it->name != name) continue;
        const int err = it->err;
        injected.failures.erase(it);
        return err;
    }
    return 0;
}

}  // namespace detail

void log_current_exception(std::string_view message) noexcept {
    try {
        try {
            // This rethrows the exception being handled, so the function must be called inside a
            // catch block; with none active, std::terminate is called.
            throw;
        } catch (const std::exception& e) {
            log::error(log::Target::Wqtr, message, log::kv("error", e.what()));
        } catch (...) {
            log::error(log::Target::Wqtr, message);
        }
    } catch (...) {
    }
}

void inject_spawn_failure(std::string_view name, int err) {
    detail::InjectedFailures& injected = detail::injected();
    std::lock_guard lock(injected.mutex);
    injected.failures.push_back({std::string(name), err});
}

}  // namespace quorvane::wqtr
