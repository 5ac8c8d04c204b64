/*
 * Runs a gRPC generic callback service in which each call gets a Reactor. The Reactor reads one
 * request, records its path and bytes in the shared State, writes the scripted messages one at a
 * time, and then finishes with the scripted status, stays open, or waits for release(). State
 * holds the server, the service and the script, along with the records, which are guarded by one
 * mutex. Its condition variable wakes the test's waits. A Reactor is created by Service and
 * deletes itself in OnDone, and finished_ makes sure Finish runs once whichever path reaches it
 * first.
 */
#include "support/fake_historical_server.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

namespace quorvane::testing {

// A function-local static is initialized once even across threads, so grpc_init runs once per
// process and is never matched by a grpc_shutdown.
void keep_grpc_started() {
    static const bool started = (grpc_init(), true);
    (void)started;
}

class FakeHistoricalServer::Reactor final : public grpc::ServerGenericBidiReactor {
public:
    Reactor(State* server, grpc::GenericCallbackServerContext* context);

    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;
    void OnCancel() override;
    void OnDone() override;

    // The exchange lets only the first caller call Finish. It can be reached from a failed read or
    // write, from OnCancel, from write_next and from release() on the test's thread.
    void finish(const grpc::Status& status) {
        if (!finished_.exchange(true)) Finish(status);
    }

private:
    void write_next();

    State* server_;
    grpc::GenericCallbackServerContext* context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    std::size_t next_ = 0;
    std::atomic<bool> finished_{false};
};

class FakeHistoricalServer::Service final : public grpc::CallbackGenericService {
public:
    explicit Service(State* server) : server_(server) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override {
        // gRPC holds the reactor until its OnDone, which deletes it.
        return std::make_unique<Reactor>(server_, context).release();
    }

private:
    State* server_;
};

// A start of gRPC held for the server's whole life, from before the builder's first call into
// gRPC (which it makes before it holds a start of its own) until the server has gone: else a
// client's end shutting gRPC down meanwhile would pull gRPC from under the builder.
struct GrpcStarted {
    GrpcStarted() { grpc_init(); }
    ~GrpcStarted() { grpc_shutdown(); }
    GrpcStarted(const GrpcStarted&) = delete;
    GrpcStarted& operator=(const GrpcStarted&) = delete;
};

// Members are built in declaration order and destroyed in reverse. So `started` comes before the
// builder touches gRPC and goes last, and `server` is destroyed before `service` and `script`,
// which its reactors use.
struct FakeHistoricalServer::State {
    explicit State(ReplyScript s) : service(this), script(std::move(s)) {}

    GrpcStarted started;
    Service service;
    ReplyScript script;
    int port = 0;
    std::unique_ptr<grpc::Server> server;
    mutable std::mutex mutex;
    std::condition_variable changed_cv;  // a call arrived or was cancelled
    std::vector<SeenCall> calls;
    int cancelled = 0;
    bool released = false;
    std::vector<Reactor*> held;
};

FakeHistoricalServer::Reactor::Reactor(State* server, grpc::GenericCallbackServerContext* context)
    : server_(server), context_(context) {
    // Set before the first write, so every reply message of the call uses it.
    if (server_->script.compression != GRPC_COMPRESS_NONE)
        context_->set_compression_algorithm(server_->script.compression);
    // The reactor's first step: OnReadDone runs once the single request has arrived or the stream
    // has ended.
    StartRead(&request_);
}

void FakeHistoricalServer::Reactor::OnReadDone(bool ok) {
    // A read that is not ok means the stream ended before any request message.
    if (!ok) return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
    std::string bytes;
    std::vector<grpc::Slice> slices;
    (void)request_.Dump(&slices);
    for (const grpc::Slice& s : slices)
        bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    {
        std::lock_guard lock(server_->mutex);
        server_->calls.push_back({context_->method(), std::move(bytes)});
    }
    // Notified after the lock is dropped, so wait_for_calls sees the new record when it wakes.
    server_->changed_cv.notify_all();
    write_next();
}

void FakeHistoricalServer::Reactor::OnWriteDone(bool ok) {
    // A failed write means the stream is gone, so no further messages are sent.
    if (!ok) return finish(grpc::Status::CANCELLED);
    write_next();
}

void FakeHistoricalServer::Reactor::OnCancel() {
    {
        std::lock_guard lock(server_->mutex);
        ++server_->cancelled;
    }
    server_->changed_cv.notify_all();
    // Counted before finishing, so wait_for_cancel succeeds even though the call is then finished.
    finish(grpc::Status::CANCELLED);
}

void FakeHistoricalServer::Reactor::OnDone() {
    {
        std::lock_guard lock(server_->mutex);
        // Taken out of `held` before deletion, so release() never finishes a reactor that is gone.
        std::erase(server_->held, this);
    }
    delete this;
}

// Only one write is in flight at a time, and each OnWriteDone calls back here for the next. With
// two messages, OnReadDone writes message 0, the first OnWriteDone writes message 1 and the second
// finishes. With hold_open nothing finishes, and the call waits for OnCancel.
void FakeHistoricalServer::Reactor::write_next() {
    const ReplyScript& script = server_->script;
    if (next_ < script.messages.size()) {
        const std::string& m = script.messages[next_++];
        grpc::Slice slice(m.data(), m.size());
        reply_ = grpc::ByteBuffer(&slice, 1);
        StartWrite(&reply_);
    } else if (!script.hold_open) {
        // The check of `released` and the parking share the mutex with release(). So a reactor is
        // either parked before release() runs and finished by it, or it sees `released` and
        // finishes here.
        if (script.hold_until_release) {
            std::lock_guard lock(server_->mutex);
            if (!server_->released) return server_->held.push_back(this);
        }
        finish(script.status);
    }
}

FakeHistoricalServer::FakeHistoricalServer(ReplyScript script, int port)
    : state_(std::make_unique<State>(std::move(script))) {
    grpc::ServerBuilder builder;
    // With port 0 the builder picks a free port and writes it into state_->port during
    // BuildAndStart.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                             &state_->port);
    builder.RegisterCallbackGenericService(&state_->service);
    state_->server = builder.BuildAndStart();
}

FakeHistoricalServer::~FakeHistoricalServer() {
    // Calls still open a second from now, such as held ones, are cancelled. Wait returns once
    // every call has ended, before State and its service are destroyed.
    state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    state_->server->Wait();
}

std::string FakeHistoricalServer::address() const {
    return "127.0.0.1:" + std::to_string(state_->port);
}

int FakeHistoricalServer::port() const { return state_->port; }

std::vector<SeenCall> FakeHistoricalServer::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

bool FakeHistoricalServer::wait_for_cancel(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    // The predicate is checked under the lock first, so a cancel that came before this call
    // returns true at once.
    return state_->changed_cv.wait_for(lock, limit, [this] { return state_->cancelled > 0; });
}

bool FakeHistoricalServer::wait_for_calls(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed_cv.wait_for(lock, limit, [&] { return state_->calls.size() >= n; });
}

void FakeHistoricalServer::release() {
    std::lock_guard lock(state_->mutex);
    // Set before the held calls are finished, so a reactor reaching write_next later finishes at
    // once instead of parking.
    state_->released = true;
    // A held reactor is alive until its OnDone, which waits for this lock.
    for (Reactor* r : state_->held) r->finish(state_->script.status);
    state_->held.clear();
}

}  // namespace quorvane::testing
