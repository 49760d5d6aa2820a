// The harness itself, where a mistake would hide a failure: writing to a
// program under test that has died.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;

TEST(child_process, WritingToADeadChildFailsTheTestInsteadOfEndingIt) {
  GMainContext *ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  {
    // An option casing-sim does not know: it ends at once, its stdin with it.
    e2e::child sim("casing-sim", {VELK_E2E_SIM, "--no-such-option"}, {}, ctx);
    ASSERT_TRUE(sim.finish(30s)) << sim.transcript();
    EXPECT_NE(sim.wait_exit(0ms), 0) << sim.transcript();
    bool sent = true;
    // Without SIGPIPE ignored, this ends the test process.
    EXPECT_NONFATAL_FAILURE(sent = sim.send("show"), "cannot write to stdin");
    EXPECT_FALSE(sent);
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

}  // namespace
