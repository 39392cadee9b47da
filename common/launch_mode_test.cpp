/*
 * Checks the mode words and the updater arguments that quillhost writes, and that
 * ParseUpdaterCommandLine reads them back, also after a quoted path that contains spaces. It also
 * checks how missing, foreign or malformed words are treated.
 */
#include "common/launch_mode.h"

#include <gtest/gtest.h>

#include "util/strconv.h"

namespace {

TEST(LaunchMode, UpdaterWordForEachMode) {
    EXPECT_STREQ(LaunchModeName(LaunchMode::Automation), L"Automation");
    EXPECT_STREQ(LaunchModeName(LaunchMode::Embedding), L"Embedding");
    // ShowPage has no word of its own and reaches the default case.
    EXPECT_STREQ(LaunchModeName(LaunchMode::ShowPage), L"Normal");
    EXPECT_STREQ(LaunchModeName(LaunchMode::Normal), L"Normal");
}

TEST(LaunchMode, UpdaterArgumentsCarryTheModeAndTheCompletenessFlag) {
    EXPECT_EQ(UpdaterArguments(LaunchMode::Normal, true), L"Normal 1");
    EXPECT_EQ(UpdaterArguments(LaunchMode::Embedding, false), L"Embedding 0");
}

}  // namespace

namespace {

// The updater reads back what quillhost wrote, whatever the mode and the program path.
TEST(LaunchMode, UpdaterCommandLineReadsBackWhatQuillhostWrites) {
    for (LaunchMode mode : {LaunchMode::Normal, LaunchMode::Automation, LaunchMode::Embedding}) {
        for (bool complete : {false, true}) {
            // The quoted path holds spaces, so the parser must skip it as one word before the mode
            // word.
            const std::wstring line =
                L"\"C:\\Program Files\\W h\\patchwright.exe\" " + UpdaterArguments(mode, complete);
            const UpdaterCommand command = ParseUpdaterCommandLine(line);
            EXPECT_TRUE(command.hasMode);
            EXPECT_EQ(mode, command.mode);
            EXPECT_EQ(complete, command.complete);
        }
    }
}

TEST(LaunchMode, UpdaterCommandLineWithMissingOrForeignWords) {
    struct Case {
        const wchar_t* line;
        bool hasMode;
        LaunchMode mode;
        bool complete;
    };
    // Each case lists the expected hasMode, mode and complete. Extra blanks and tabs are ignored,
    // "10" is not complete, foreign first words still let a following "1" count, and an empty line
    // gives the defaults.
    const Case cases[] = {
        {L"patchwright.exe", false, LaunchMode::Normal, false},
        {L"\"C:\\a b\\patchwright.exe\"", false, LaunchMode::Normal, false},
        {L"patchwright.exe  \tembedding\t 1 ", true, LaunchMode::Embedding, true},
        {L"patchwright.exe Automation", true, LaunchMode::Automation, false},
        {L"patchwright.exe Automation 10", true, LaunchMode::Automation, false},
        // Never handed on to quillhost: a switch of another meaning, a ShowPage.
        {L"patchwright.exe RegServer 1", false, LaunchMode::Normal, true},
        {L"patchwright.exe ShowPage 1", false, LaunchMode::Normal, true},
        {L"\"unclosed quote Embedding 1", false, LaunchMode::Normal, false},
        {L"", false, LaunchMode::Normal, false},
    };
    for (const Case& c : cases) {
        // The trace names the failing line, converted to UTF-8 for the test output.
        SCOPED_TRACE(util::WideToUtf8(c.line));
        const UpdaterCommand command = ParseUpdaterCommandLine(c.line);
        EXPECT_EQ(c.hasMode, command.hasMode);
        EXPECT_EQ(c.mode, command.mode);
        EXPECT_EQ(c.complete, command.complete);
    }
}

}  // namespace
