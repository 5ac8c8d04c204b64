// A capturing log sink for tests: attach it for a scope, then look at the events it saw.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace quorvane::testing {

struct LogEvent {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;  // the message followed by its " key=value" fields
};

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEvent> events() const;
    // The texts of the events at `level`, in order.
    std::vector<std::string> texts(spdlog::level::level_enum level) const;
    // "<logger> <text>" per event, in order.
    std::vector<std::string> lines() const;
    // Every line joined, for "appears anywhere" checks.
    std::string text() const;
    // True when some event at `level` has exactly this text.
    bool has(spdlog::level::level_enum level, std::string_view text) const;
    // True when `needle` occurs anywhere in any event.
    bool mentions(std::string_view needle) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace quorvane::testing
