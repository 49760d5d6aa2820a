// SPDX-License-Identifier: MIT
// Fixtures of the suites that start programs of ours as processes: the
// children share one GMainContext of the test's, and a failed test prints
// what each of them said.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "case_label.h"
#include "child_process.h"
#include "private_bus.h"

// Only root may own the names under the shipped policy, and setpriv switches
// to nobody only from root; why names what the test needs root for.
#define VTEST_SKIP_UNLESS_ROOT(why)                                                  \
  do {                                                                               \
    if (geteuid() != 0)                                                              \
      GTEST_SKIP() << "needs root, " << (why) << "; this runs as uid " << geteuid(); \
  } while (0)

namespace vtest {

bool contains(const std::string &text, const std::string &part);

class process_test : public ::testing::Test {
 protected:
  void SetUp() override;
  // Reports on failure, then ends every child while the context is still
  // the thread's.
  void TearDown() override;

  // The children's command lines, status and streams, on stderr.
  virtual void report();

  // Starts argv as one more child of the test's, with the caller's
  // environment plus env.
  child &start_child(const std::string &label, const std::vector<std::string> &argv,
                     const std::vector<env_change> &env);

  GMainContext *ctx_ = nullptr;
  std::vector<std::unique_ptr<child>> children_;
};

// casing-sim and casing-probe on a private bus as their system bus.
class sim_and_probe_test : public process_test {
 protected:
  // Ends the children before their bus.
  void TearDown() override;

  // The private bus as the system bus, and GLib warnings fatal, so that a
  // critical in a tool or the plugin fails the test; extra on top.
  child &start(const std::string &label, const std::vector<std::string> &argv,
               const std::vector<env_change> &extra = {});
  // casing-sim with args, once its names are owned.
  child &start_sim(std::vector<std::string> args);
  // casing-probe with args, run to its end.
  child &run_probe(std::vector<std::string> args);

  std::unique_ptr<sim::private_bus> bus_;
};

}  // namespace vtest
