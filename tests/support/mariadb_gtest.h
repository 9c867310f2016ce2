// Stops the shared test server when the test binary's tests are over:
// register it once per binary with
//   ::testing::AddGlobalTestEnvironment(new testsupport::SharedMariaDbEnvironment);
#pragma once

#include <gtest/gtest.h>

#include "tests/support/mariadb.h"

namespace testsupport {

class SharedMariaDbEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { StopSharedMariaDb(); }
};

}  // namespace testsupport
