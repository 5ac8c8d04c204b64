// The client of the historical service: one server-streaming call per request on a shared channel,
// with the reply messages handed over as raw bytes (the reply decoder reads them without building
// protobuf objects).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>

#include "quorvane/base/error.hpp"
#include "quorvane/direct/endpoints.hpp"

namespace google::protobuf {
class Message;
class MessageLite;
}  // namespace google::protobuf

namespace quorvane::direct {

// Receives the bytes of each reply message, in arrival order. The view is valid only during the
// call. An Error stops the call (it is cancelled) and becomes the call's result unchanged.
using MessageSink = std::function<Result<void>(std::string_view message)>;

// Lets another thread end a call in flight. Thread-safe; a cancel that comes before the call has
// started ends it as soon as it starts.
class CallCanceller {
public:
    void cancel();

private:
    friend class CancelScope;
    std::mutex mutex_;
    grpc::ClientContext* context_ = nullptr;
    bool cancelled_ = false;
};

// Channel arguments every historical channel needs: identity is the only accepted message
// compression, and gRPC's own receive limit is `max_receive_message_size` (none when it is beyond
// what gRPC can take), so that gRPC refuses an oversized message itself and it never reaches the
// client (the gRPC in use still collects it first). The call turns that refusal into the status
// callers expect (status 11 with the size found).
grpc::ChannelArguments channel_arguments(
    std::size_t max_receive_message_size = std::numeric_limits<std::size_t>::max());

// How long a call that finds the failure of an earlier connection attempt waits for a fresh one.
inline constexpr std::chrono::seconds kStaleFailureRetry{1};

// Waits until `channel` is ready to take calls, starting a connect when it is idle. Fails with a
// Transport error when the connection attempt fails, the channel is shut down or `deadline` passes.
// A failure left from before the wait is first given one fresh attempt (kStaleFailureRetry).
Result<void> wait_for_ready(
    grpc::Channel& channel,
    std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max());

// Text of the status that ends a call whose reply message is larger than the client's limit.
std::string message_too_large_text(std::size_t found, std::size_t limit);

// The messages of one reply, read one at a time, by any thread (one at a time).
class MessageReader {
public:
    virtual ~MessageReader() = default;
    // The next reply message, valid until the next read; nullopt once the reply has ended well;
    // the reply's error when it failed.
    virtual Result<std::optional<std::string_view>> read() = 0;
};

// One call in progress, its reply messages read one at a time. Destroying it ends a call still
// running (cancelled).
class ReplyReader final : public MessageReader {
public:
    struct Call;
    explicit ReplyReader(std::unique_ptr<Call> call);
    ReplyReader(const ReplyReader&) = delete;
    ReplyReader& operator=(const ReplyReader&) = delete;
    ~ReplyReader() override;

    // The call's error is its status, or status 11 for a message over the size limit.
    Result<std::optional<std::string_view>> read() override;

private:
    std::unique_ptr<Call> call_;
};

// Client of "BetaEndpoints.BetaZorvikTerminal". Cheap to make, one per call; every client shares
// the channel's connection. Calls set no deadline and send no metadata of their own.
class BetaZorvikTerminalClient {
public:
    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

    // `max_decoded_message_size`: largest reply message accepted, in bytes.
    explicit BetaZorvikTerminalClient(std::shared_ptr<grpc::Channel> channel,
                                      std::size_t max_decoded_message_size = kNoLimit);

    // Calls the method that takes `request`'s type (`<Endpoint>Request` -> `Get<Endpoint>`).
    // A request type that no method takes is a programming error (FatalError).
    // `canceller`, when given, can end the call from another thread.
    Result<void> call(const google::protobuf::Message& request, const MessageSink& sink,
                      CallCanceller* canceller = nullptr) const;

    // One server-streaming call of `endpoint`: waits until the channel is ready (else status
    // Unknown, "Service was not ready: ..."), sends `request` as the one request message and hands
    // each reply message to `sink`. Completes when the stream has ended; a non-OK status, an
    // oversized message (status 11) or the sink's error ends it early.
    Result<void> call(const Endpoint& endpoint, const google::protobuf::MessageLite& request,
                      const MessageSink& sink, CallCanceller* canceller = nullptr) const;

    // The call of `request` started (as call() does it), its reply left to be read.
    Result<std::unique_ptr<ReplyReader>> start(const google::protobuf::Message& request,
                                               CallCanceller* canceller = nullptr) const;
    Result<std::unique_ptr<ReplyReader>> start(const Endpoint& endpoint,
                                               const google::protobuf::MessageLite& request,
                                               CallCanceller* canceller = nullptr) const;

private:
    std::shared_ptr<grpc::Channel> channel_;
    std::size_t max_decoded_message_size_;
};

}  // namespace quorvane::direct
