// The process's limits as the library meets them: /proc read line by line, a refused thread that
// every pool heeds, descriptors that run out named; and gRPC's lifetime: a client's end never
// waited for, gRPC shut down after the last client unless a thread it wanted may have been
// refused, never started without the threads it needs. What changes process-wide state runs in a
// forked child.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>

#include "quorvane/base/grpc_lifetime.hpp"
#include "quorvane/base/limits.hpp"
#include "quorvane/direct/service.hpp"
#include "quorvane/direct/worker_pool.hpp"
#include "support/failing_site.hpp"
#include "support/fork_child.hpp"
#include "support/historical_fixtures.hpp"

namespace limits = quorvane::limits;
namespace runtime = quorvane::runtime;
using namespace std::chrono_literals;
using quorvane::direct::DirectClient;
using quorvane::direct::WorkerPool;
using quorvane::testing::in_child;

namespace {

// The number of `key`'s line in /proc/self/status, read the plain way.
size_t status_line(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
    return 0;
}

// Takes every descriptor left but `keep` until the end of the (child) process.
void use_up_descriptors(int keep) {
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    for (int i = 0; i < keep && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
    }
}

// A server that accepts connections and never answers: the kernel completes the handshake from
// its backlog, and a channel's connect waits for an HTTP/2 answer that never comes.
class NeverAnswers {
public:
    NeverAnswers() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            throw std::runtime_error("cannot listen on loopback");
        address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    ~NeverAnswers() { ::close(fd_); }
    NeverAnswers(const NeverAnswers&) = delete;
    NeverAnswers& operator=(const NeverAnswers&) = delete;
    const std::string& address() const { return address_; }

private:
    int fd_;
    std::string address_;
};

// A client whose connect to `server` times out, as a start-up's would, and is then dropped: its
// end runs on a thread of its own. Its channel also leaves a connection watch pending, handed
// over to finish before gRPC's shutdown, as a watch whose timer is late is. Returns what the
// connect said.
std::string client_connected_and_dropped(const NeverAnswers& server) {
    // gRPC's connection attempt outlives the channel, and gRPC runs until it ends: 1 s here
    // rather than gRPC's 20.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
    auto channel =
        grpc::CreateCustomChannel(server.address(), grpc::InsecureChannelCredentials(), args);
    auto client = std::make_unique<DirectClient>(quorvane::testing::client_on(channel));
    const auto ready =
        quorvane::direct::wait_for_ready(*channel, std::chrono::system_clock::now() + 300ms);
    auto queue = std::make_shared<grpc::CompletionQueue>();
    channel->NotifyOnStateChange(channel->GetState(false), std::chrono::system_clock::now() + 2s,
                                 queue.get(), queue.get());
    runtime::finish_before_shutdown([queue] {
        void* tag = nullptr;
        bool ok = false;
        queue->Next(&tag, &ok);  // the watch's end
        queue->Shutdown();
        while (queue->Next(&tag, &ok)) {
        }
    });
    channel.reset();
    client.reset();
    return ready ? "ok" : ready.error().to_string();
}

constexpr std::string_view kTimedOut = "gRPC transport error: timed out waiting for the connection";

// Why a test of gRPC's shutdown cannot run as written here, if it cannot: gRPC already started
// by an earlier test of this process, or limits under which gRPC is left started.
std::optional<std::string> why_grpc_cannot_shut_down() {
    if (runtime::grpc_was_started())
        return "an earlier test in this process started gRPC, whose poller lives on";
    if (limits::threads_may_have_been_refused())
        return "this machine's limits leave little room for threads: gRPC stays started after "
               "its last client";
    return std::nullopt;
}

std::string error_text(const quorvane::Result<runtime::GrpcLease>& r) {
    return r ? "ok" : r.error().to_string();
}

}  // namespace

TEST(ProcessLimits, StatusIsReadLineByLineWhateverTheProcessIsCalled) {
    // The process's name heads /proc/self/status: one that reads like another line is a name.
    char name[16] = {};
    ::prctl(PR_GET_NAME, name);
    ::prctl(PR_SET_NAME, "VmSize: 9999999");
    const limits::ProcessUsage usage = limits::process_usage();
    const size_t vm_size_kb = status_line("VmSize:");
    ::prctl(PR_SET_NAME, name);
    EXPECT_NE(usage.address_space, size_t{9999999} << 10);
    EXPECT_GT(usage.address_space, 0u);
    EXPECT_LE(usage.address_space, (vm_size_kb + 4096) << 10);  // the same line, read just after
    EXPECT_GE(usage.threads, 1u);
}

TEST(ProcessLimits, ARefusedThreadKeepsEveryPoolFromStartingOneInChild) {
    EXPECT_EQ(in_child([] {
                  int wrong = limits::threads_may_have_been_refused() ? 1 : 0;
                  limits::thread_refused();  // as a pool or the stream would record it
                  if (!limits::thread_refused_within(1min)) wrong |= 2;
                  if (!limits::threads_may_have_been_refused()) wrong |= 4;
                  // A pool that would start a thread for this task leaves it to the submitter.
                  WorkerPool pool({.name = "qv-test",
                                   .max_threads = 2,
                                   .stack_bytes = size_t{256} << 10,
                                   .when_busy = WorkerPool::WhenBusy::Refuse,
                                   .idle_exit = 2s});
                  WorkerPool::Task task = [] {};
                  if (pool.try_submit(task) || !task || pool.threads() != 0) wrong |= 8;
                  return wrong;
              }),
              "exit 0");
}

TEST(ProcessLimits, DescriptorsThatRunOutAreNamedInChild) {
    if (quorvane::runtime::grpc_was_started())
        GTEST_SKIP() << "an earlier test in this process started gRPC, whose poller lives on";
    EXPECT_EQ(
        in_child([] {
            int wrong = limits::descriptor_shortage() == 0 ? 0 : 1;
            const rlimit few{64, 64};
            ::setrlimit(RLIMIT_NOFILE, &few);
            // gRPC started, and a channel made, while descriptors are left.
            auto lease = runtime::GrpcLease::acquire(std::chrono::steady_clock::now() + 5s);
            auto refused = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
            auto starved = grpc::CreateChannel("127.0.0.1:2", grpc::InsecureChannelCredentials());
            const auto deadline = std::chrono::system_clock::now() + 10s;
            // Nothing listens: the outage text alone.
            const auto down = quorvane::direct::wait_for_ready(*refused, deadline);
            if (down || down.error().to_string() !=
                            "gRPC transport error: failed to connect (channel state "
                            "TRANSIENT_FAILURE)")
                wrong |= 2;
            use_up_descriptors(0);
            if (limits::descriptor_shortage() != EMFILE) wrong |= 4;
            const auto out = quorvane::direct::wait_for_ready(*starved, deadline);
            if (out || !out.error().message().ends_with(
                           ": cannot open a socket: Too many open files (os error 24)"))
                wrong |= 8;
            return wrong;
        }),
        "exit 0");
}

TEST(GrpcLifetime, TheLastClientsEndShutsGrpcDownUnlessAThreadMayHaveBeenRefusedInChild) {
    if (const auto why = why_grpc_cannot_shut_down()) GTEST_SKIP() << *why;
    const NeverAnswers server;
    EXPECT_EQ(in_child(
                  [&] {
                      int wrong = client_connected_and_dropped(server) == kTimedOut ? 0 : 1;
                      // The watch handed over was finished and gone before gRPC's shutdown, which
                      // the machine saw: gRPC is not running.
                      if (!runtime::wait_for_ends(30s) || grpc_is_initialized() != 0 ||
                          runtime::grpc_state() != runtime::GrpcState::NotStarted)
                          wrong |= 2;
                      limits::thread_refused();
                      if (client_connected_and_dropped(server) != kTimedOut) wrong |= 4;
                      // Shutting down could now wait for good: gRPC stays started, a client may
                      // still come, and what was handed over is left as it is.
                      if (!runtime::wait_for_ends(30s) || grpc_is_initialized() == 0 ||
                          runtime::grpc_state() != runtime::GrpcState::LeftStarted)
                          wrong |= 8;
                      if (client_connected_and_dropped(server) != kTimedOut ||
                          !runtime::wait_for_ends(30s) || grpc_is_initialized() == 0)
                          wrong |= 16;
                      return wrong;
                  },
                  60s),
              "exit 0");
}

TEST(GrpcLifetime, AnEndThatCannotFinishHoldsUpNoDropNoForkAndNoLaterClientForGoodInChild) {
    if (const auto why = why_grpc_cannot_shut_down()) GTEST_SKIP() << *why;
    const NeverAnswers server;
    EXPECT_EQ(
        in_child(
            [&] {
                // The last client's end is held before gRPC's shutdown, as a shutdown that waits
                // for a refused thread would be.
                std::mutex mutex;
                std::condition_variable changed;
                bool held = false;
                bool released = false;
                runtime::finish_before_shutdown([&] {
                    std::unique_lock lock(mutex);
                    held = true;
                    changed.notify_all();
                    changed.wait(lock, [&] { return released; });
                });
                // Returns while its end cannot finish.
                int wrong = client_connected_and_dropped(server) == kTimedOut ? 0 : 1;
                {
                    std::unique_lock lock(mutex);
                    if (!changed.wait_for(lock, 30s, [&] { return held; })) return 64;
                }
                if (runtime::grpc_state() != runtime::GrpcState::ShuttingDown) wrong |= 2;
                // A client made meanwhile waits for the shutdown until its own deadline only.
                const std::string late =
                    "gRPC transport error: gRPC has not finished shutting down since its last "
                    "client";
                if (error_text(runtime::GrpcLease::acquire(std::chrono::steady_clock::now() +
                                                           100ms)) != late)
                    wrong |= 4;
                const auto waited =
                    runtime::wait_out_grpc_shutdown(std::chrono::steady_clock::now() + 100ms);
                if (waited || waited.error().to_string() != late) wrong |= 8;
                // The end holds no lock of ours: a client may begin to open, and a fork goes on
                // at once; its child leaves gRPC alone, as any child forked after gRPC started.
                { const runtime::OpeningClient opening; }
                if (in_child([] { return runtime::grpc_usable() ? 1 : 0; }) != "exit 0")
                    wrong |= 16;
                {
                    std::lock_guard lock(mutex);
                    released = true;
                    changed.notify_all();
                }
                if (!runtime::wait_for_ends(30s) || grpc_is_initialized() != 0) wrong |= 32;
                // Once it has ended, clients come again.
                if (error_text(
                        runtime::GrpcLease::acquire(std::chrono::steady_clock::now() + 5s)) != "ok")
                    wrong |= 64;
                return wrong;
            },
            60s),
        "exit 0");
}

// A client's end whose thread cannot prepare itself is left to the process's end, as one whose
// thread the system refused: the drop returns, gRPC stays started, a later client is served.
TEST(GrpcLifetime, AnEndWhoseThreadCannotPrepareItselfLeavesGrpcStarted) {
    if (const auto why = why_grpc_cannot_shut_down()) GTEST_SKIP() << *why;
    quorvane::testing::expect_zero_with_failing_site("thread start", [] {
        auto client = std::make_unique<DirectClient>(quorvane::testing::client_on(
            grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials())));
        client.reset();
        int wrong = runtime::wait_for_ends(30s) ? 0 : 1;
        if (runtime::grpc_state() != runtime::GrpcState::LeftStarted || grpc_is_initialized() == 0)
            wrong |= 2;
        if (error_text(runtime::GrpcLease::acquire(std::chrono::steady_clock::now() + 5s)) != "ok")
            wrong |= 4;
        return wrong;
    });
}

// gRPC keeps its poller (an epoll set) after its shutdown: a child forked once the last client
// has gone would share it, so it leaves gRPC alone; a child forked before gRPC ever started
// makes its own.
TEST(GrpcLifetime, AChildForkedAfterGrpcStartedLeavesItAloneEvenOnceItIsShutDownInChild) {
    if (const auto why = why_grpc_cannot_shut_down()) GTEST_SKIP() << *why;
    const NeverAnswers server;
    auto epoll_sets = [] {
        size_t n = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            n += std::filesystem::read_symlink(fd.path(), ignored) == "anon_inode:[eventpoll]";
        }
        return n;
    };
    EXPECT_EQ(in_child(
                  [&] {
                      const size_t before = epoll_sets();
                      if (in_child([] { return runtime::grpc_usable() ? 0 : 1; }) != "exit 0")
                          return 1;
                      int wrong = client_connected_and_dropped(server) == kTimedOut ? 0 : 2;
                      if (!runtime::wait_for_ends(30s) || grpc_is_initialized() != 0) wrong |= 4;
                      if (epoll_sets() <= before) wrong |= 8;  // why the child below refuses
                      if (in_child([] {
                              const std::string text = error_text(runtime::GrpcLease::acquire(
                                  std::chrono::steady_clock::now() + 5s));
                              return text == "gRPC transport error: " +
                                                 std::string(runtime::kForkedAfterGrpcStarted)
                                         ? 0
                                         : 1;
                          }) != "exit 0")
                          wrong |= 16;
                      return wrong;
                  },
                  60s),
              "exit 0");
}

TEST(GrpcLifetime, GrpcStartsOnlyWithTheThreadsItNeedsInChild) {
    if (getuid() != 0) GTEST_SKIP() << "needs root, to give a child a user of its own";
    if (quorvane::runtime::grpc_was_started())
        GTEST_SKIP() << "an earlier test in this process started gRPC, whose poller lives on";
    EXPECT_EQ(
        in_child([] {
            // A user of its own, so that no other process counts against its thread limit.
            const uid_t uid = 0x7e000000 + static_cast<uid_t>(getpid() % 0x10000);
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 1;
            // Room for one more thread: gRPC would start without its executors.
            rlimit threads{};
            getrlimit(RLIMIT_NPROC, &threads);
            threads.rlim_cur = limits::process_usage().threads + 1;
            if (setrlimit(RLIMIT_NPROC, &threads) != 0) return 2;
            int wrong = 0;
            const auto refused = runtime::GrpcLease::acquire(std::chrono::steady_clock::now() + 5s);
            if (error_text(refused) != "gRPC transport error: gRPC cannot start its threads: "
                                       "Resource temporarily unavailable (os error 11)")
                wrong |= 4;
            if (grpc_is_initialized() != 0) wrong |= 8;
            // Once threads are free again, gRPC starts.
            threads.rlim_cur = limits::process_usage().threads + 64;
            setrlimit(RLIMIT_NPROC, &threads);
            const auto lease = runtime::GrpcLease::acquire(std::chrono::steady_clock::now() + 5s);
            if (!lease || grpc_is_initialized() == 0) wrong |= 16;
            return wrong;
        }),
        "exit 0");
}
