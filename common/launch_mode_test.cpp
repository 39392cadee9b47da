#include "common/launch_mode.h"

#include <gtest/gtest.h>

namespace {

TEST(LaunchMode, UpdaterWordForEachMode) {
    EXPECT_STREQ(LaunchModeName(LaunchMode::Automation), L"Automation");
    EXPECT_STREQ(LaunchModeName(LaunchMode::Embedding), L"Embedding");
    EXPECT_STREQ(LaunchModeName(LaunchMode::ShowPage), L"Normal");
    EXPECT_STREQ(LaunchModeName(LaunchMode::Normal), L"Normal");
}

TEST(LaunchMode, UpdaterArgumentsCarryTheModeAndTheCompletenessFlag) {
    EXPECT_EQ(UpdaterArguments(LaunchMode::Normal, true), L"Normal 1");
    EXPECT_EQ(UpdaterArguments(LaunchMode::Embedding, false), L"Embedding 0");
}

}  // namespace
