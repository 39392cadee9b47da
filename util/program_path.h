// Where the running program lies.
#pragma once

#include <string>

namespace util {

// The full path of the running program's file; empty when it cannot be read or does not
// fit into 260 characters.
std::wstring RunningProgramPath();

// The folder of the running program with its trailing backslash; empty as above.
std::wstring RunningProgramFolder();

}  // namespace util
