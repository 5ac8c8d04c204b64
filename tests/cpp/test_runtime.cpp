#include <gtest/gtest.h>

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>

#include "quorvane/base/grpc_lifetime.hpp"
#include "quorvane/base/runtime.hpp"
#include "quorvane/direct/client.hpp"
#include "support/fork_child.hpp"
#include "support/log_capture.hpp"

using quorvane::runtime::grpc_usable;
using quorvane::runtime::OpeningClient;
using quorvane::testing::in_child;
using quorvane::testing::LogCapture;

namespace {

const std::string kRefused =
    "gRPC transport error: " + std::string(quorvane::runtime::kForkedAfterGrpcStarted);

template <class T>
std::string error_text(const quorvane::Result<T>& r) {
    return r.ok() ? "ok" : r.error().to_string();
}

}  // namespace

TEST(Runtime, GrpcMessagesReachTheLogEscaped) {
    quorvane::runtime::ensure();
    gpr_log_verbosity_init();  // as gRPC's own start does; until then nothing is logged
    LogCapture capture(spdlog::level::debug);
    gpr_log(__FILE__, __LINE__, GPR_LOG_SEVERITY_ERROR, "%s", "peer said \"hi\"\nforged=1");
    const auto errors = capture.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("grpc message=peer said \\\"hi\\\"\\x0aforged=1 file="))
        << errors[0];
}

// gRPC started by anything in the process (here a channel of its own, outside any client) has
// made its poller: a child forked then, and its own children, never touch gRPC.
TEST(RuntimeFork, AChildForkedWhileGrpcRunsNeverTouchesGrpcNorDoItsChildren) {
    quorvane::runtime::ensure();
    const auto channel = grpc::CreateChannel("127.0.0.1:9", grpc::InsecureChannelCredentials());
    EXPECT_EQ(
        in_child([] {
            int wrong = error_text(grpc_usable()) == kRefused ? 0 : 1;
            // Refused before the login: nothing is sent anywhere.
            const auto client = quorvane::direct::DirectClient::connect(
                quorvane::Credentials("trader@example.com", "pw"), quorvane::DirectConfig::dev());
            if (error_text(client) != kRefused) wrong |= 2;
            if (in_child([] { return error_text(grpc_usable()) == kRefused ? 0 : 1; }) != "exit 0")
                wrong |= 4;
            return wrong;
        }),
        "exit 0");
    EXPECT_EQ(error_text(grpc_usable()), "ok");
}

TEST(RuntimeFork, WithGrpcNeverStartedAChildMayStartItUnlessAClientWasOpeningAtTheFork) {
    quorvane::runtime::ensure();
    if (quorvane::runtime::grpc_was_started())
        GTEST_SKIP() << "an earlier test in this process started gRPC, whose poller lives on";
    EXPECT_EQ(in_child([] { return error_text(grpc_usable()) == "ok" ? 0 : 1; }), "exit 0");
    const OpeningClient opening;
    EXPECT_EQ(in_child([] { return error_text(grpc_usable()) == kRefused ? 0 : 1; }), "exit 0");
}
