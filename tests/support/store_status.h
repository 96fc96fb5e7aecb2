// A store call's status as a gtest assertion, so that a failure shows the engine's text.
//
//   ASSERT_TRUE(succeeded(openSqlite(path)));
#pragma once

#include <gtest/gtest.h>

#include "store/status.h"

inline ::testing::AssertionResult succeeded(const StoreStatus& status) {
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << status.text();
}
