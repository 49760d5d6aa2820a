// SPDX-License-Identifier: MIT
// The harness itself, where a mistake would hide a failure: writing to a
// program under test that has died, lines that come in one read.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "programs.h"

namespace {

using namespace std::chrono_literals;

TEST(child_process, WritingToADeadChildFailsTheTestInsteadOfEndingIt) {
  GMainContext *ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  {
    // An option casing-sim does not know: it ends at once, its stdin with it.
    vtest::child sim("casing-sim", {vtest::sim_path, "--no-such-option"}, {}, ctx);
    ASSERT_TRUE(sim.finish(vtest::deadline)) << sim.transcript();
    EXPECT_NE(sim.wait_exit(0ms), 0) << sim.transcript();
    bool sent = true;
    // Without SIGPIPE ignored, this ends the test process.
    EXPECT_NONFATAL_FAILURE(sent = sim.send("show"), "cannot write to stdin");
    EXPECT_FALSE(sent);
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

// In a cross build the emulator must go before the target program also when
// a host program starts it (as setpriv does): else the exec fails.
TEST(child_process, ATargetProgramStartedThroughAHostProgramRuns) {
  GMainContext *ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  {
    vtest::child sim("env casing-sim", {"env", vtest::sim_path, "--no-such-option"}, {}, ctx);
    ASSERT_TRUE(sim.finish(vtest::deadline)) << sim.transcript();
    // casing-sim's own refusal, not the exec's.
    EXPECT_EQ(sim.wait_exit(0ms), 2) << sim.transcript();
    EXPECT_NE(sim.err().find("Unknown option --no-such-option"), std::string::npos)
        << sim.transcript();
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

// Two lines that come in one read are two matches, one after the other, and
// the text is what the program wrote, byte for byte.
TEST(child_process, LinesThatComeInOneReadAreEachFound) {
  vtest::thread_context ctx;
  vtest::child sh("sh", {"/bin/sh", "-c", "printf 'one\\ntwo\\nend'"}, {}, ctx.get());
  EXPECT_EQ(sh.expect_out("one", vtest::deadline), "one") << sh.transcript();
  EXPECT_EQ(sh.expect_out("two", vtest::deadline), "two") << sh.transcript();
  ASSERT_EQ(sh.finish(vtest::deadline), 0) << sh.transcript();
  EXPECT_EQ(sh.out_text(), "one\ntwo\nend");
  EXPECT_EQ(sh.out_lines(), (std::vector<std::string>{"one", "two", "end"}));
}

}  // namespace
