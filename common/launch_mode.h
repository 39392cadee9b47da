// How quillhost was started, and the command line with which it hands that on to the
// updater, which starts quillhost again in the same mode.
#pragma once

#include <string>
#include <string_view>

enum class LaunchMode : int { Normal = 1, Automation = 2, Embedding = 4, ShowPage = 17 };

// The word the updater gets on its command line: "Automation", "Embedding" or "Normal".
const wchar_t* LaunchModeName(LaunchMode mode);

// The updater's arguments after its own path: the mode word and the completeness flag,
// for example "Normal 1".
std::wstring UpdaterArguments(LaunchMode mode, bool complete);

// What the updater reads back from its whole command line (its own path first).
struct UpdaterCommand {
    bool hasMode = false;  // the first argument is one of the three mode words
    LaunchMode mode = LaunchMode::Normal;
    bool complete = false;  // the second argument is "1": every installed file was present
};
// Words are separated by blanks or tabs; the mode words compare without regard to case.
// A first argument that is no mode word counts as missing, so it is never handed on.
UpdaterCommand ParseUpdaterCommandLine(std::wstring_view commandLine);
