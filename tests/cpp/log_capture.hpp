// A capturing log sink for tests: attach it for a scope, then look at the events it saw.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "quorvane/base/log.hpp"

namespace quorvane::testing {

struct LogEvent {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;  // the message followed by its " key=value" fields
};

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
        : sink_(std::make_shared<Sink>()) {
        log::set_sink(sink_, level);
    }
    ~LogCapture() { log::clear_sinks(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEvent> events() const {
        std::lock_guard lock(sink_->events_mutex);
        return sink_->events;
    }
    // The texts of the events at `level`, in order.
    std::vector<std::string> texts(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const LogEvent& e : events())
            if (e.level == level) out.push_back(e.text);
        return out;
    }
    // "<logger> <text>" per event, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const LogEvent& e : events()) out.push_back(e.logger + " " + e.text);
        return out;
    }
    // Every line joined, for "appears anywhere" checks.
    std::string text() const {
        std::string all;
        for (const std::string& l : lines()) all += l + '\n';
        return all;
    }
    // True when some event at `level` has exactly this text.
    bool has(spdlog::level::level_enum level, std::string_view text) const {
        for (const LogEvent& e : events())
            if (e.level == level && e.text == text) return true;
        return false;
    }
    // True when `needle` occurs anywhere in any event.
    bool mentions(std::string_view needle) const {
        for (const LogEvent& e : events())
            if (e.text.find(needle) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(sink_->events_mutex);
        sink_->events.clear();
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex events_mutex;
        std::vector<LogEvent> events;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(events_mutex);
            events.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                              std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };

    std::shared_ptr<Sink> sink_;
};

}  // namespace quorvane::testing
