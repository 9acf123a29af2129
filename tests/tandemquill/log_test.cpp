#include <gtest/gtest.h>

#include "tandemquill/log.hpp"

namespace tandemquill::log {
TEST(LogFilter, DefaultDirectivesEnableServerAndClientAtInfo) {
  EXPECT_TRUE(enabled("tandemquill::config", Level::info));
  EXPECT_FALSE(enabled("tandemquill::config", Level::debug));
  EXPECT_TRUE(enabled("tql", Level::warn));
  EXPECT_FALSE(enabled("tandemquillx", Level::error));
}
}  // namespace tandemquill::log
