// An in-process historical server on loopback: every method answers from one script (raw reply
// messages, then a status) and records the path and request bytes of each call.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <grpc/impl/codegen/compression_types.h>
#include <grpcpp/support/status.h>

namespace quorvane::testing {

struct ReplyScript {
    std::vector<std::string> messages;
    grpc::Status status = grpc::Status::OK;
    // Instead of finishing, keep the stream open after the messages until the client cancels.
    bool hold_open = false;
    // Keep each call open after its messages until release(), then finish it with `status`.
    bool hold_until_release = false;
    // Compression the server asks for on its replies (the client accepts none).
    grpc_compression_algorithm compression = GRPC_COMPRESS_NONE;
};

struct SeenCall {
    std::string path;
    std::string request;
};

// Starts gRPC for the rest of the process (once). Without it, a test whose servers and channels
// come and go shuts gRPC down whenever the last of them goes, and gRPC 1.51's shutdown joins its
// executor thread, which can be in a poll of up to 10 s that nothing cuts short. A test that
// needs gRPC stopped between its steps must not call it; tests that look for gRPC stopped skip
// when an earlier test of the process started it.
void keep_grpc_started();

class FakeHistoricalServer {
public:
    // Listens on loopback at `port`, or at a free port when it is 0.
    explicit FakeHistoricalServer(ReplyScript script, int port = 0);
    ~FakeHistoricalServer();
    FakeHistoricalServer(const FakeHistoricalServer&) = delete;
    FakeHistoricalServer& operator=(const FakeHistoricalServer&) = delete;

    std::string address() const;
    int port() const;

    std::vector<SeenCall> calls() const;

    // Waits until a call was cancelled by the client; false after `limit`.
    bool wait_for_cancel(std::chrono::milliseconds limit);

    // Waits until `n` calls have arrived; false after `limit`.
    bool wait_for_calls(std::size_t n, std::chrono::milliseconds limit);

    // Finishes the calls held by `hold_until_release`; later calls are not held.
    void release();

private:
    class Reactor;
    class Service;
    struct State;
    // The server and the state its reactors share, kept out of this header so that a test does
    // not compile gRPC's server headers.
    std::unique_ptr<State> state_;
};

}  // namespace quorvane::testing
