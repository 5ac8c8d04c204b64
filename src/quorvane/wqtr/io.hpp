// The stream's two worker threads. "wqtr-io" owns the connection once the login is done: it reads
// frames, decodes them into events for the ring, and between reads writes the frames other
// threads queued as commands. "wqtr-ping" queues a PING every 100 ms while the session is logged
// in. Neither ever reconnects: a lost stream ends for good.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "quorvane/wqtr/byte_stream.hpp"
#include "quorvane/wqtr/commands.hpp"
#include "quorvane/wqtr/frame_decode.hpp"
#include "quorvane/wqtr/ring.hpp"

namespace quorvane::wqtr {

inline constexpr const char* kIoThreadName = "wqtr-io";
inline constexpr const char* kPingThreadName = "wqtr-ping";

// Read time-out while streaming; it also bounds how long a queued command waits to be written.
inline constexpr auto kStreamReadTimeout = std::chrono::milliseconds(50);
// Consecutive read time-outs after which the server counts as gone (10 s without data).
inline constexpr int kMaxReadTimeouts = 200;

// Cuts the sleeps of a thread short when the stream is stopped.
class StopSignal {
public:
    void notify();
    // Sleeps for `duration` or until notified; true once notified.
    bool sleep_for(std::chrono::milliseconds duration);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool notified_ = false;
};

struct IoLoopInputs {
    std::unique_ptr<ByteStream> stream;  // logged in, read time-out already lowered
    CommandReceiver commands;
    RingProducer events;
    std::shared_ptr<SessionState> session;
    std::string permissions;  // published first, as LoginSuccess
    bool derive_bars = true;  // trades also yield derived bars
};

// Body of "wqtr-io". Returns once the stream has ended, the connection is closed and every
// published event has reached the callback.
void io_loop(IoLoopInputs inputs);

struct PingSchedule {
    std::chrono::milliseconds first = std::chrono::milliseconds(2000);
    std::chrono::milliseconds every = std::chrono::milliseconds(100);
};

// Body of "wqtr-ping". Ends when the shutdown flag is set (seen within one interval, at once
// when `stop` is notified) or when the I/O thread no longer takes commands.
void ping_loop(CommandSender sender, std::shared_ptr<SessionState> session,
               std::shared_ptr<StopSignal> stop, PingSchedule schedule = {});

}  // namespace quorvane::wqtr
