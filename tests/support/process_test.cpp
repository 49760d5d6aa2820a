// SPDX-License-Identifier: MIT
#include "process_test.h"

#include <cstdio>

#include "programs.h"

namespace vtest {

// Gives each test a main context of its own and runs its children on it. SetUp makes the context
// the thread's default, start_child hands it to each child, and TearDown pops it once they are
// gone. sim_and_probe_test adds its bus to the environment, so bus_ must be set before start is
// called.
bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

void process_test::SetUp() {
  ctx_ = g_main_context_new();
  g_main_context_push_thread_default(ctx_);
}

void process_test::TearDown() {
  // report reads children_, so it has to come before the clear.
  if (HasFailure()) report();
  children_.clear();
  g_main_context_pop_thread_default(ctx_);
  g_main_context_unref(ctx_);
  ctx_ = nullptr;
}

void process_test::report() {
  for (const auto &c : children_) std::fprintf(stderr, "%s", c->transcript().c_str());
}

child &process_test::start_child(const std::string &label, const std::vector<std::string> &argv,
                                 const std::vector<env_change> &env) {
  children_.push_back(std::make_unique<child>(label, argv, env, ctx_));
  // The child lives on the heap, so the reference survives growth of children_ until TearDown.
  return *children_.back();
}

void sim_and_probe_test::TearDown() {
  process_test::TearDown();
  bus_.reset();
}

child &sim_and_probe_test::start(const std::string &label, const std::vector<std::string> &argv,
                                 const std::vector<env_change> &extra) {
  std::vector<env_change> env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()},
                                 {"G_DEBUG", "fatal-warnings"}};
  env.insert(env.end(), extra.begin(), extra.end());
  return start_child(label, argv, env);
}

child &sim_and_probe_test::start_sim(std::vector<std::string> args) {
  args.insert(args.begin(), sim_path);
  child &c = start("casing-sim", args);
  EXPECT_TRUE(c.expect_out("ready ", deadline)) << "casing-sim did not get ready";
  return c;
}

child &sim_and_probe_test::run_probe(std::vector<std::string> args) {
  args.insert(args.begin(), probe_path);
  child &c = start("casing-probe", args);
  // Checks only that the child ended; its exit status is left to the caller.
  EXPECT_TRUE(c.finish(deadline)) << "casing-probe did not end";
  return c;
}

}  // namespace vtest
