// How quillhost was started, and the command line with which it hands that on to the
// updater, which starts quillhost again in the same mode.
#pragma once

#include <string>

enum class LaunchMode : int { Normal = 1, Automation = 2, Embedding = 4, ShowPage = 17 };

// The word the updater gets on its command line: "Automation", "Embedding" or "Normal".
const wchar_t* LaunchModeName(LaunchMode mode);

// The updater's arguments after its own path: the mode word and the completeness flag,
// for example "Normal 1".
std::wstring UpdaterArguments(LaunchMode mode, bool complete);
