#include <gtest/gtest.h>

#include <grpc/support/log.h>

#include "quorvane/base/runtime.hpp"
#include "support/log_capture.hpp"

using quorvane::testing::LogCapture;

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
