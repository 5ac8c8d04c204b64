// The command path into the I/O thread: every frame the client sends (subscriptions, pings,
// STOP) travels as a command through an unbounded channel with many senders and one receiver,
// so only the I/O thread ever writes the socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "quorvane/wqtr/message_code.hpp"

namespace quorvane::wqtr {

struct IoCommand {
    // Write one frame (a payload over 255 bytes is refused when it is written).
    struct WriteFrame {
        MessageCode code = MessageCode::Ping;
        std::vector<uint8_t> payload;
        friend bool operator==(const WriteFrame&, const WriteFrame&) = default;
    };
    // Write STOP and end the stream.
    struct Shutdown {
        friend bool operator==(const Shutdown&, const Shutdown&) = default;
    };

    std::variant<WriteFrame, Shutdown> value;
    friend bool operator==(const IoCommand&, const IoCommand&) = default;
};

namespace detail {

struct CommandQueue {
    std::mutex mutex;
    std::deque<IoCommand> commands;
    size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

class CommandSender {
public:
    CommandSender() = default;
    explicit CommandSender(std::shared_ptr<detail::CommandQueue> queue);
    CommandSender(const CommandSender& other);
    CommandSender& operator=(const CommandSender& other);
    CommandSender(CommandSender&& other) noexcept = default;
    CommandSender& operator=(CommandSender&& other) noexcept;
    ~CommandSender();

    // False once the receiver is gone.
    bool send(IoCommand command);

    // Sets `shutdown` and, when it was clear, queues `Shutdown` in the same step under the
    // channel's lock: a receiver that sees the flag and then drains finds the command, so STOP
    // is written whichever of the two it notices first. Returns the flag's previous value.
    bool request_shutdown(std::atomic<bool>& shutdown);

private:
    void release();

    std::shared_ptr<detail::CommandQueue> queue_;
};

class CommandReceiver {
public:
    struct Empty {};
    // Every sender is gone and nothing is left.
    struct Disconnected {};
    using Received = std::variant<IoCommand, Empty, Disconnected>;

    CommandReceiver() = default;
    explicit CommandReceiver(std::shared_ptr<detail::CommandQueue> queue)
        : queue_(std::move(queue)) {}
    CommandReceiver(const CommandReceiver&) = delete;
    CommandReceiver& operator=(const CommandReceiver&) = delete;
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&& other) noexcept;
    ~CommandReceiver();

    // Never waits.
    Received try_receive();

private:
    void release();

    std::shared_ptr<detail::CommandQueue> queue_;
};

struct CommandChannel {
    CommandSender sender;
    CommandReceiver receiver;
};

CommandChannel make_command_channel();

}  // namespace quorvane::wqtr
