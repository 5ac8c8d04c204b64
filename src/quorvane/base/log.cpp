/*
 * Keeps one spdlog logger per target in a registry that is never destroyed, each made with no sink
 * and its level off, so nothing is written until set_sink attaches one. set_sink and clear_sinks
 * change every logger together under one mutex. escape turns peer text into a single quoted-safe
 * line.
 */
#include "quorvane/base/log.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>

#include "quorvane/base/lifetime.hpp"

namespace quorvane::log {
namespace {

// Indexed by Target's underlying value, so the order here must match the enum's. target_name and
// logger cast a Target straight to an index without a check.
constexpr std::array<std::string_view, 7> kNames = {
    "quorvane::direct",  "quorvane::decode", "quorvane::auth",   "quorvane::ostrel",
    "quorvane::unified", "quorvane::wqtr",   "quorvane::python",
};

struct Registry {
    std::array<std::shared_ptr<spdlog::logger>, kNames.size()> loggers;
    Registry() {
        for (size_t i = 0; i < kNames.size(); ++i) {
            loggers[i] = std::make_shared<spdlog::logger>(std::string(kNames[i]));
            loggers[i]->set_level(spdlog::level::off);
        }
    }
};

// Never destroyed: a thread of the library's may still log while the process exits.
Registry& registry() {
    static lifetime::NeverDestroyed<Registry> r;
    return *r;
}

// Makes set_sink and clear_sinks exclude each other; logging calls do not take it.
std::mutex g_sink_mutex;

}  // namespace

std::string_view target_name(Target t) { return kNames[static_cast<size_t>(t)]; }

spdlog::logger& logger(Target t) { return *registry().loggers[static_cast<size_t>(t)]; }

void set_sink(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level) {
    std::lock_guard lock(g_sink_mutex);
    for (auto& lg : registry().loggers) {
        lg->sinks().clear();
        lg->sinks().push_back(sink);
        lg->set_level(level);
    }
}

void clear_sinks() {
    std::lock_guard lock(g_sink_mutex);
    for (auto& lg : registry().loggers) {
        lg->set_level(spdlog::level::off);
        lg->sinks().clear();
    }
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace quorvane::log
