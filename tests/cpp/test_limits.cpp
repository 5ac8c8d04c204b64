// The process's limits as the library meets them: /proc read line by line, a refused thread that
// every pool heeds, descriptors that run out named, and gRPC kept started once a thread it wanted
// may have been refused. What changes process-wide state runs in a forked child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>

#include "quorvane/base/limits.hpp"
#include "quorvane/base/runtime.hpp"
#include "quorvane/direct/service.hpp"
#include "quorvane/direct/worker_pool.hpp"
#include "support/fork_child.hpp"

namespace limits = quorvane::limits;
namespace runtime = quorvane::runtime;
using namespace std::chrono_literals;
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
    if (grpc_is_initialized() != 0) GTEST_SKIP() << "an earlier test in this process started gRPC";
    EXPECT_EQ(
        in_child([] {
            int wrong = limits::descriptor_shortage() == 0 ? 0 : 1;
            const rlimit few{64, 64};
            ::setrlimit(RLIMIT_NOFILE, &few);
            // gRPC started, and a channel made, while descriptors are left.
            auto hold = runtime::GrpcHold::acquire(std::chrono::steady_clock::now() + 5s);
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

TEST(GrpcLifetime, TheLastClientShutsGrpcDownUnlessAThreadMayHaveBeenRefusedInChild) {
    if (grpc_is_initialized() != 0) GTEST_SKIP() << "an earlier test in this process started gRPC";
    EXPECT_EQ(in_child([] {
                  // A client's hold and channel, as a client holds them: the channel goes first.
                  auto client_made_and_released = [] {
                      auto hold = runtime::GrpcHold::acquire(std::chrono::steady_clock::now() + 5s);
                      if (!hold) return false;
                      auto channel =
                          grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
                      channel->GetState(true);
                      if (runtime::grpc_stays_started())
                          runtime::keep_one_channel(std::move(channel));
                      return true;
                  };
                  if (limits::threads_may_have_been_refused()) return 0;  // a limit on this machine
                  int wrong = client_made_and_released() ? 0 : 1;
                  if (grpc_is_initialized() != 0 || runtime::grpc_stays_started()) wrong |= 2;
                  limits::thread_refused();
                  if (!client_made_and_released()) wrong |= 4;
                  // Shutting down could now wait for good: gRPC stays started, a client may still
                  // come.
                  if (grpc_is_initialized() == 0 || !runtime::grpc_stays_started()) wrong |= 8;
                  if (!client_made_and_released() || grpc_is_initialized() == 0) wrong |= 16;
                  return wrong;
              }),
              "exit 0");
}
