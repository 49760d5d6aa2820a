// SPDX-License-Identifier: MIT
// Names the instances of a table of cases after their `label` field, so
// that a test reads cases/suite.test/label.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vtest {

struct case_label {
  template <class row>
  std::string operator()(const ::testing::TestParamInfo<row> &info) const {
    return info.param.label;
  }
};

}  // namespace vtest
