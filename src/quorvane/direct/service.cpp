#include "quorvane/direct/service.hpp"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpc/compression.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>

#include "quorvane/base/error.hpp"
#include "quorvane/base/grpc_lifetime.hpp"
#include "quorvane/base/limits.hpp"

namespace quorvane::direct {
namespace {

// Requests are serialised by protobuf straight into gRPC's send buffer; replies stay raw bytes.
using GenericStub = grpc::TemplatedGenericStub<google::protobuf::MessageLite, grpc::ByteBuffer>;

// A completion queue private to one call. The call has at most one operation in flight, so each
// wait yields that operation's outcome. Shut down and drained when the call ends.
class CallQueue {
public:
    CallQueue() = default;
    CallQueue(const CallQueue&) = delete;
    CallQueue& operator=(const CallQueue&) = delete;
    ~CallQueue() {
        queue_.Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (queue_.Next(&tag, &ok)) {
        }
    }

    grpc::CompletionQueue* get() { return &queue_; }
    void* tag() { return this; }

    // Waits for the operation in flight; true when it succeeded.
    bool wait() {
        void* tag = nullptr;
        bool ok = false;
        if (!queue_.Next(&tag, &ok) || tag != this)
            throw FatalError("historical call: completion queue ended with an operation in flight");
        return ok;
    }

private:
    grpc::CompletionQueue queue_;
};

// One reply message as a contiguous view. A buffer of one slice is viewed in place; one that
// arrived in several slices is copied once into `joined` (reused across the messages of a call).
class MessageView {
public:
    std::string_view view(const grpc::ByteBuffer& buffer) {
        if (buffer.TrySingleSlice(&single_).ok())
            return {reinterpret_cast<const char*>(single_.begin()), single_.size()};
        slices_.clear();
        if (!buffer.Dump(&slices_).ok())
            throw FatalError("historical call: reply message buffer cannot be read");
        joined_.clear();
        joined_.reserve(buffer.Length());
        for (const grpc::Slice& s : slices_)
            joined_.append(reinterpret_cast<const char*>(s.begin()), s.size());
        return joined_;
    }

private:
    grpc::Slice single_;
    std::vector<grpc::Slice> slices_;
    std::string joined_;
};

}  // namespace

// Ties a canceller to the context of the call in flight, for as long as the context lives.
class CancelScope {
public:
    CancelScope(CallCanceller* canceller, grpc::ClientContext& context) : canceller_(canceller) {
        if (!canceller_) return;
        std::lock_guard lock(canceller_->mutex_);
        canceller_->context_ = &context;
        if (canceller_->cancelled_) context.TryCancel();
    }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    ~CancelScope() {
        if (!canceller_) return;
        std::lock_guard lock(canceller_->mutex_);
        canceller_->context_ = nullptr;
    }

private:
    CallCanceller* canceller_;
};

void CallCanceller::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (context_) context_->TryCancel();
}

namespace {

GrpcStatus to_grpc_status(const grpc::Status& status) {
    return {static_cast<int>(status.error_code()), status.error_message(), std::nullopt};
}

GrpcStatus message_too_large(std::size_t found, std::size_t limit) {
    return {grpc::StatusCode::OUT_OF_RANGE, message_too_large_text(found, limit), std::nullopt};
}

// The size gRPC found when its receive limit refused a message: its status reads
// "Received message larger than max (<found> vs. <limit>)".
std::optional<std::size_t> refused_message_size(const grpc::Status& status) {
    static constexpr std::string_view kPrefix = "Received message larger than max (";
    const std::string& text = status.error_message();
    if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED || !text.starts_with(kPrefix))
        return std::nullopt;
    std::size_t found = 0;
    const char* begin = text.data() + kPrefix.size();
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), found);
    if (ec != std::errc() || end == begin) return std::nullopt;
    return found;
}

}  // namespace

grpc::ChannelArguments channel_arguments(std::size_t max_receive_message_size) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
    args.SetMaxReceiveMessageSize(max_receive_message_size > static_cast<std::size_t>(INT_MAX)
                                      ? -1
                                      : static_cast<int>(max_receive_message_size));
    args.SetMaxSendMessageSize(-1);
    return args;
}

namespace {

// How long past a watch's deadline its queue is polled for the watch's own end.
constexpr auto kWatchEndSlack = std::chrono::milliseconds(200);

// Shuts `queue` down and takes what is left in it.
void drain(grpc::CompletionQueue& queue) {
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
}

// Waits until `channel` leaves `state` or `deadline` passes; true when it left. A watch ends at
// its deadline by a gRPC timer, which runs on gRPC's own threads; a limit on threads or address
// space may have kept gRPC from starting them. So a watch with a deadline is made on a queue of
// its own, polled by this thread up to the deadline (and a little past, for the timer's end). A
// queue may not go with an operation in flight: one whose watch is still pending then (a timer
// late, or none to run it) goes once the watch has ended, before gRPC next shuts down.
bool state_changed(grpc::Channel& channel, grpc_connectivity_state state,
                   std::chrono::system_clock::time_point deadline) {
    using Clock = std::chrono::system_clock;
    if (deadline == Clock::time_point::max()) return channel.WaitForStateChange(state, deadline);
    auto queue = std::make_shared<grpc::CompletionQueue>();
    channel.NotifyOnStateChange(state, deadline, queue.get(), queue.get());
    void* tag = nullptr;
    bool changed = false;
    const auto polled_until = deadline < Clock::time_point::max() - kWatchEndSlack
                                  ? deadline + kWatchEndSlack
                                  : Clock::time_point::max();
    if (queue->AsyncNext(&tag, &changed, polled_until) != grpc::CompletionQueue::GOT_EVENT) {
        runtime::finish_before_shutdown([queue] {
            void* watch = nullptr;
            bool ended = false;
            queue->Next(&watch, &ended);  // the watch's end
            drain(*queue);
        });
        return false;
    }
    drain(*queue);
    return changed;
}

}  // namespace

Result<void> wait_for_ready(grpc::Channel& channel,
                            std::chrono::system_clock::time_point deadline) {
    grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
        // A failure left by an earlier attempt: the server may be back since. gRPC would retry only
        // after its reconnect backoff, and an attempt makes progress only while someone polls the
        // channel (or its backup poller runs, every few seconds): ask for a fresh attempt at once
        // and poll for its outcome for a while. The channel keeps reporting the old failure until
        // a connection is ready, so a server still down costs this wait.
        grpc::experimental::ChannelResetConnectionBackoff(&channel);
        if (state_changed(
                channel, state,
                std::min(deadline, std::chrono::system_clock::now() + kStaleFailureRetry)))
            state = channel.GetState(/*try_to_connect=*/true);
    }
    while (state != GRPC_CHANNEL_READY) {
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
            // The next call starts with a fresh attempt rather than waiting out the backoff.
            grpc::experimental::ChannelResetConnectionBackoff(&channel);
            std::string text = "failed to connect (channel state TRANSIENT_FAILURE)";
            // gRPC does not say why; a socket it could not open is the one cause on this side.
            if (const int shortage = limits::descriptor_shortage())
                text += ": " + socket_refused_text(shortage);
            return Error::transport(std::move(text));
        }
        if (state == GRPC_CHANNEL_SHUTDOWN) return Error::transport("channel is shut down");
        if (!state_changed(channel, state, deadline))
            return Error::transport("timed out waiting for the connection");
        state = channel.GetState(/*try_to_connect=*/true);
    }
    return {};
}

std::string message_too_large_text(std::size_t found, std::size_t limit) {
    return "Error, decoded message length too large: found " + std::to_string(found) +
           " bytes, the limit is: " + std::to_string(limit) + " bytes";
}

BetaZorvikTerminalClient::BetaZorvikTerminalClient(std::shared_ptr<grpc::Channel> channel,
                                                   std::size_t max_decoded_message_size)
    : channel_(std::move(channel)), max_decoded_message_size_(max_decoded_message_size) {}

namespace {

const Endpoint& endpoint_for(const google::protobuf::Message& request) {
    const std::string& type = request.GetDescriptor()->name();
    const Endpoint* endpoint = find_endpoint_for_request(type);
    if (endpoint == nullptr)
        throw FatalError("no historical service method takes a request of type " + type);
    return *endpoint;
}

}  // namespace

// Declared in this order so that the stream goes first, then the context (which cancels an
// unfinished call), then the queue, which is drained last.
struct ReplyReader::Call {
    Call(std::shared_ptr<grpc::Channel> channel, CallCanceller* canceller, size_t limit)
        : cancel_scope(canceller, context), stub(std::move(channel)), max_message_size(limit) {}

    // Ends the call early: cancelled, its status awaited and dropped.
    void cancel() {
        context.TryCancel();
        finish();
    }

    // The call's status, once every message has been read or the call was cancelled.
    grpc::Status finish() {
        grpc::Status status;
        stream->Finish(&status, queue.tag());
        queue.wait();
        finished = true;
        return status;
    }

    CallQueue queue;
    grpc::ClientContext context;
    const CancelScope cancel_scope;
    GenericStub stub;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<google::protobuf::MessageLite, grpc::ByteBuffer>>
        stream;
    grpc::ByteBuffer buffer;
    MessageView message;
    const size_t max_message_size;
    bool started = false;  // the call started: its messages can be read
    bool finished = false;
};

ReplyReader::ReplyReader(std::unique_ptr<Call> call) : call_(std::move(call)) {}

ReplyReader::~ReplyReader() {
    if (call_->finished) return;
    try {
        call_->cancel();
    } catch (...) {
        // A queue that cannot report the end: the call goes with the context all the same.
    }
}

Result<std::optional<std::string_view>> ReplyReader::read() {
    using Message = std::optional<std::string_view>;
    Call& c = *call_;
    if (c.finished) return Message();
    if (c.started && (c.stream->Read(&c.buffer, c.queue.tag()), c.queue.wait())) {
        if (const size_t size = c.buffer.Length(); size > c.max_message_size) {
            c.cancel();
            return Error::from(message_too_large(size, c.max_message_size));
        }
        return Message(c.message.view(c.buffer));
    }
    // The end of the stream, or the call failed: the status tells.
    const grpc::Status status = c.finish();
    if (status.ok()) return Message();
    // The channel's own receive limit (see channel_arguments) refused a message.
    if (const auto found = refused_message_size(status); found && *found > c.max_message_size) {
        // gRPC collected the whole message before refusing it, in pieces the allocator would
        // otherwise keep for later: give them back to the system.
        ::malloc_trim(0);
        return Error::from(message_too_large(*found, c.max_message_size));
    }
    return Error::from(to_grpc_status(status));
}

Result<std::unique_ptr<ReplyReader>> BetaZorvikTerminalClient::start(
    const google::protobuf::Message& request, CallCanceller* canceller) const {
    return start(endpoint_for(request), request, canceller);
}

Result<std::unique_ptr<ReplyReader>> BetaZorvikTerminalClient::start(
    const Endpoint& endpoint, const google::protobuf::MessageLite& request,
    CallCanceller* canceller) const {
    if (Result<void> ready = wait_for_ready(*channel_); !ready)
        return Error::from({grpc::StatusCode::UNKNOWN,
                            "Service was not ready: " + ready.error().message(), std::nullopt});
    auto call = std::make_unique<ReplyReader::Call>(channel_, canceller, max_decoded_message_size_);
    call->stream =
        call->stub.PrepareCall(&call->context, std::string(endpoint.path), call->queue.get());
    call->stream->StartCall(call->queue.tag());
    call->started = call->queue.wait();
    if (call->started) {
        // The one request message, sent together with the end of the request stream. A failed
        // write shows in the reads and the final status.
        call->stream->WriteLast(request, grpc::WriteOptions(), call->queue.tag());
        call->queue.wait();
    }
    // A call that failed to start ends at the first read, with its status.
    return std::make_unique<ReplyReader>(std::move(call));
}

Result<void> BetaZorvikTerminalClient::call(const google::protobuf::Message& request,
                                            const MessageSink& sink,
                                            CallCanceller* canceller) const {
    return call(endpoint_for(request), request, sink, canceller);
}

Result<void> BetaZorvikTerminalClient::call(const Endpoint& endpoint,
                                            const google::protobuf::MessageLite& request,
                                            const MessageSink& sink,
                                            CallCanceller* canceller) const {
    auto reader = start(endpoint, request, canceller);
    if (!reader) return std::move(reader).error();
    for (;;) {
        auto message = (*reader)->read();
        if (!message) return std::move(message).error();
        if (!*message) return {};
        // An error stops the call: the reader cancels it when it goes.
        if (Result<void> delivered = sink(**message); !delivered) return delivered;
    }
}

}  // namespace quorvane::direct
