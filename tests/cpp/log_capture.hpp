// Records every log event while alive, so tests can check messages, fields and that no secret is
// ever written.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "quorvane/log.hpp"

namespace test_support {

struct LogRecord {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;  // message followed by " key=value" fields
};

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
        : sink_(std::make_shared<Sink>()) {
        quorvane::log::set_sink(sink_, level);
    }
    ~LogCapture() { quorvane::log::clear_sinks(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const {
        std::lock_guard lock(sink_->records_mutex);
        return sink_->records;
    }
    void clear() {
        std::lock_guard lock(sink_->records_mutex);
        sink_->records.clear();
    }
    // True when some event at `level` has exactly this text.
    bool has(spdlog::level::level_enum level, std::string_view text) const {
        const auto all = records();
        return std::any_of(all.begin(), all.end(),
                           [&](const LogRecord& r) { return r.level == level && r.text == text; });
    }
    // True when `needle` occurs anywhere in any event.
    bool mentions(std::string_view needle) const {
        const auto all = records();
        return std::any_of(all.begin(), all.end(), [&](const LogRecord& r) {
            return r.text.find(needle) != std::string::npos;
        });
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex records_mutex;
        std::vector<LogRecord> records;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(records_mutex);
            records.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                               std::string(msg.payload.begin(), msg.payload.end())});
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace test_support
