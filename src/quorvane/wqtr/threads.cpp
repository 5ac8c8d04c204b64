#include "quorvane/wqtr/threads.hpp"

#include <exception>
#include <mutex>
#include <vector>

#include "quorvane/base/log.hpp"

namespace quorvane::wqtr {
namespace detail {
namespace {

struct InjectedFailure {
    std::string name;
    int err;
};

std::mutex injected_mutex;
std::vector<InjectedFailure> injected;

}  // namespace

int take_injected_spawn_failure(std::string_view name) {
    std::lock_guard lock(injected_mutex);
    for (auto it = injected.begin(); it != injected.end(); ++it) {
        if (it->name != name) continue;
        const int err = it->err;
        injected.erase(it);
        return err;
    }
    return 0;
}

}  // namespace detail

void log_current_exception(std::string_view message) noexcept {
    try {
        try {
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
    std::lock_guard lock(detail::injected_mutex);
    detail::injected.push_back({std::string(name), err});
}

}  // namespace quorvane::wqtr
