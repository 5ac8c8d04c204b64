/*
 * Records log events in memory while a LogCapture lives: the constructor installs a Sink through
 * log::set_sink, and the destructor calls log::clear_sinks. The Sink copies each message's logger
 * name, level and payload into a vector under its own mutex. Every query takes a copy through
 * events() and then filters that copy, so no comparison runs while the lock is held.
 */
#include "support/log_capture.hpp"

#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "quorvane/base/log.hpp"

namespace quorvane::testing {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    // base_sink already serializes calls to sink_it_, but events() reads the vector from the
    // test's thread without going through spdlog, so the vector needs a lock of its own.
    std::mutex events_mutex;
    std::vector<LogEvent> events;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(events_mutex);
        // logger_name and payload point into spdlog's buffers, which are valid only during this
        // call, so both are copied.
        events.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    // Events are stored as they arrive and nothing is buffered, so there is nothing to flush.
    void flush_() override {}
};

LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
    log::set_sink(sink_, level);
}

LogCapture::~LogCapture() { log::clear_sinks(); }

std::vector<LogEvent> LogCapture::events() const {
    std::lock_guard lock(sink_->events_mutex);
    return sink_->events;
}

std::vector<std::string> LogCapture::texts(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const LogEvent& e : events())
        if (e.level == level) out.push_back(e.text);
    return out;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    // Example: logger "direct" and text "sent" give the line "direct sent".
    for (const LogEvent& e : events()) out.push_back(e.logger + " " + e.text);
    return out;
}

std::string LogCapture::text() const {
    std::string all;
    for (const std::string& l : lines()) all += l + '\n';
    return all;
}

bool LogCapture::has(spdlog::level::level_enum level, std::string_view text) const {
    for (const LogEvent& e : events())
        if (e.level == level && e.text == text) return true;
    return false;
}

// Only event texts are searched; logger names are not.
bool LogCapture::mentions(std::string_view needle) const {
    for (const LogEvent& e : events())
        if (e.text.find(needle) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->events_mutex);
    sink_->events.clear();
}

}  // namespace quorvane::testing
