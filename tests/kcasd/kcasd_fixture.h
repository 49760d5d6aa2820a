// SPDX-License-Identifier: MIT
// kcasd (over the fake devices) on a private system bus, read through the
// built plugin as a host reads it: the fixture of the kcasd suites.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_devices.h"
#include "plugin_host.h"
#include "records.h"
#include "system_bus.h"

namespace ktest {

extern const char *const fake_kcasd_path;

class kcasd_test : public ::testing::Test {
 protected:
  kcasd_test();
  ~kcasd_test() override;
  void TearDown() override;

  // Writes the key file and starts kcasd on it (with env besides), then the plugin.
  void start(const std::string &config, const std::vector<vtest::env_change> &env = {});
  // Waits until the plugin's slot 5 gives want (records or a code).
  bool wait_values(const std::vector<vtest::record> &want, int code = 0);
  // The path of name under the test's folder (dev/..., sys/...).
  std::string at(const std::string &name) const { return dir_ + "/" + name; }
  // Writes text to the file at the test folder's name, making its folders.
  void write_file(const std::string &name, const std::string &text);
  static vtest::record r(int index, const std::string &name, bool state) {
    return {index, name, state};
  }

  vtest::system_bus bus_;
  vtest::plugin_host host_;
  std::string dir_;
  std::unique_ptr<vtest::child> kcasd_;
};

}  // namespace ktest
