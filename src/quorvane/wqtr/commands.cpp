#include "quorvane/wqtr/commands.hpp"

namespace quorvane::wqtr {

CommandSender::CommandSender(std::shared_ptr<detail::CommandQueue> queue)
    : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : queue_(other.queue_) {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

CommandSender& CommandSender::operator=(const CommandSender& other) {
    if (this != &other) *this = CommandSender(other);
    return *this;
}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

CommandSender::~CommandSender() { release(); }

void CommandSender::release() {
    if (!queue_) return;
    // Declared before the lock: the queue (and its mutex) may go only after the unlock.
    const std::shared_ptr<detail::CommandQueue> queue = std::move(queue_);
    std::lock_guard lock(queue->mutex);
    --queue->senders;
}

bool CommandSender::send(IoCommand command) {
    if (!queue_) return false;
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_alive) return false;
    queue_->commands.push_back(std::move(command));
    return true;
}

bool CommandSender::request_shutdown(std::atomic<bool>& shutdown) {
    if (!queue_) return shutdown.exchange(true);
    std::lock_guard lock(queue_->mutex);
    const bool was_set = shutdown.exchange(true);
    if (!was_set && queue_->receiver_alive)
        queue_->commands.push_back(IoCommand{IoCommand::Shutdown{}});
    return was_set;
}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

CommandReceiver::~CommandReceiver() { release(); }

void CommandReceiver::release() {
    if (!queue_) return;
    // Declared before the lock: the queue (and its mutex) may go only after the unlock.
    const std::shared_ptr<detail::CommandQueue> queue = std::move(queue_);
    std::lock_guard lock(queue->mutex);
    queue->receiver_alive = false;
    queue->commands.clear();
}

CommandReceiver::Received CommandReceiver::try_receive() {
    // Every path returns `out`, so it is built in the caller's slot. Moved out instead, GCC 14
    // warns of uninitialised WriteFrame fields when the command is a Shutdown: the inlined
    // variant move loads the inactive alternative's bytes; no value read from them is used.
    Received out = Disconnected{};
    if (!queue_) return out;
    std::lock_guard lock(queue_->mutex);
    if (!queue_->commands.empty()) {
        out.emplace<IoCommand>(std::move(queue_->commands.front()));
        queue_->commands.pop_front();
    } else if (queue_->senders != 0) {
        out = Empty{};
    }
    return out;
}

CommandChannel make_command_channel() {
    auto queue = std::make_shared<detail::CommandQueue>();
    return {CommandSender(queue), CommandReceiver(queue)};
}

}  // namespace quorvane::wqtr
