// An in-process historical server on loopback: every method answers from one script (raw reply
// messages, then a status) and records the path and request bytes of each call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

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

class FakeHistoricalServer {
public:
    // Listens on loopback at `port`, or at a free port when it is 0.
    explicit FakeHistoricalServer(ReplyScript script, int port = 0)
        : service_(this), script_(std::move(script)) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                                 &port_);
        builder.RegisterCallbackGenericService(&service_);
        server_ = builder.BuildAndStart();
    }
    ~FakeHistoricalServer() {
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
        server_->Wait();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    std::vector<SeenCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Waits until a call was cancelled by the client; false after `limit`.
    bool wait_for_cancel(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_cv_.wait_for(lock, limit, [this] { return cancelled_ > 0; });
    }

    // Waits until `n` calls have arrived; false after `limit`.
    bool wait_for_calls(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
    }

    // Finishes the calls held by `hold_until_release`; later calls are not held.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        // A held reactor is alive until its OnDone, which waits for this lock.
        for (Reactor* r : held_) r->finish(script_.status);
        held_.clear();
    }

private:
    class Reactor final : public grpc::ServerGenericBidiReactor {
    public:
        Reactor(FakeHistoricalServer* server, grpc::GenericCallbackServerContext* context)
            : server_(server), context_(context) {
            if (server_->script_.compression != GRPC_COMPRESS_NONE)
                context_->set_compression_algorithm(server_->script_.compression);
            StartRead(&request_);
        }

        void OnReadDone(bool ok) override {
            if (!ok) return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
            std::string bytes;
            std::vector<grpc::Slice> slices;
            (void)request_.Dump(&slices);
            for (const grpc::Slice& s : slices)
                bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
            {
                std::lock_guard lock(server_->mutex_);
                server_->calls_.push_back({context_->method(), std::move(bytes)});
            }
            server_->changed_cv_.notify_all();
            write_next();
        }

        void OnWriteDone(bool ok) override {
            if (!ok) return finish(grpc::Status::CANCELLED);
            write_next();
        }

        void OnCancel() override {
            {
                std::lock_guard lock(server_->mutex_);
                ++server_->cancelled_;
            }
            server_->changed_cv_.notify_all();
            finish(grpc::Status::CANCELLED);
        }

        void OnDone() override {
            {
                std::lock_guard lock(server_->mutex_);
                std::erase(server_->held_, this);
            }
            delete this;
        }

        void finish(const grpc::Status& status) {
            if (!finished_.exchange(true)) Finish(status);
        }

    private:
        void write_next() {
            const ReplyScript& script = server_->script_;
            if (next_ < script.messages.size()) {
                const std::string& m = script.messages[next_++];
                grpc::Slice slice(m.data(), m.size());
                reply_ = grpc::ByteBuffer(&slice, 1);
                StartWrite(&reply_);
            } else if (!script.hold_open) {
                if (script.hold_until_release) {
                    std::lock_guard lock(server_->mutex_);
                    if (!server_->released_) return server_->held_.push_back(this);
                }
                finish(script.status);
            }
        }

        FakeHistoricalServer* server_;
        grpc::GenericCallbackServerContext* context_;
        grpc::ByteBuffer request_;
        grpc::ByteBuffer reply_;
        std::size_t next_ = 0;
        std::atomic<bool> finished_{false};
    };

    class Service final : public grpc::CallbackGenericService {
    public:
        explicit Service(FakeHistoricalServer* server) : server_(server) {}
        grpc::ServerGenericBidiReactor* CreateReactor(
            grpc::GenericCallbackServerContext* context) override {
            // gRPC holds the reactor until its OnDone, which deletes it.
            return std::make_unique<Reactor>(server_, context).release();
        }

    private:
        FakeHistoricalServer* server_;
    };

    Service service_;
    ReplyScript script_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
    mutable std::mutex mutex_;
    std::condition_variable changed_cv_;  // a call arrived or was cancelled
    std::vector<SeenCall> calls_;
    int cancelled_ = 0;
    bool released_ = false;
    std::vector<Reactor*> held_;
};

}  // namespace quorvane::testing
