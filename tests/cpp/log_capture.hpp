// A spdlog sink that keeps every log line, attached to all library loggers for its lifetime.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "quorvane/log.hpp"

namespace quorvane::testing {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                            std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
        : sink_(std::make_shared<CaptureSink>()) {
        log::set_sink(sink_, level);
    }
    ~LogCapture() { log::clear_sinks(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() { return sink_->lines(); }
    // Every line joined, for "appears anywhere" checks.
    std::string text() {
        std::string all;
        for (const std::string& l : lines()) all += l + '\n';
        return all;
    }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace quorvane::testing
