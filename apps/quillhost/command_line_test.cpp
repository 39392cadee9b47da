/*
 * Checks the command-line helpers against sample lines. The launch mode comes from the first
 * recognised switch word, regardless of case. Tabs separate words like blanks do, and a longer
 * word such as Embeddingx does not match. For registration, the first switch wins and a word
 * without a lead is ignored. Only a ShowPage that ends the line counts for forwarding.
 */
#include "apps/quillhost/command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, LaunchModeIsTheFirstRecognisedSwitch) {
    const struct {
        const wchar_t* line;
        LaunchMode mode;
    } cases[] = {
        {L"\"C:\\Program Files\\w\\quillhost.exe\"", LaunchMode::Normal},
        {L"quillhost.exe -Embedding", LaunchMode::Embedding},
        {L"quillhost.exe /AUTOMATION", LaunchMode::Automation},
        {L"quillhost.exe /showpage", LaunchMode::ShowPage},
        {L"quillhost.exe /other -ShowPage /Embedding", LaunchMode::ShowPage},
        {L"quillhost.exe /Embeddingx", LaunchMode::Normal},
        {L"quillhost.exe\t-Automation\t/ShowPage", LaunchMode::Automation},
    };
    // The line is streamed into the failure message, so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(FindLaunchMode(c.line), c.mode) << c.line;
}

TEST(CommandLine, RegistrationSwitchFirstMatchWins) {
    EXPECT_EQ(FindRegistrationSwitch(L"q.exe /regserver"), RegistrationSwitch::Register);
    EXPECT_EQ(FindRegistrationSwitch(L"q.exe -UnregServer /RegServer"),
              RegistrationSwitch::Unregister);
    EXPECT_EQ(FindRegistrationSwitch(L"q.exe /RegServer -UnregServer"),
              RegistrationSwitch::Register);
    EXPECT_EQ(FindRegistrationSwitch(L"q.exe RegServer"), RegistrationSwitch::None);
}

TEST(CommandLine, SecondInstanceForwardsOnlyATrailingShowPage) {
    EXPECT_TRUE(EndsWithShowPageSwitch(L"q.exe /ShowPage"));
    EXPECT_TRUE(EndsWithShowPageSwitch(L"q.exe -x -SHOWPAGE"));
    EXPECT_FALSE(EndsWithShowPageSwitch(L"q.exe /ShowPage /Embedding"));
    // The trailing blank makes the rest after the lead "ShowPage ", which is not equal to
    // "ShowPage".
    EXPECT_FALSE(EndsWithShowPageSwitch(L"q.exe /ShowPage "));
    EXPECT_FALSE(EndsWithShowPageSwitch(L"q.exe"));
}

}  // namespace
