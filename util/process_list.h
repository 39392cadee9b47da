// The running processes of this session by program file name.
#pragma once

#include <windows.h>

#include <vector>

namespace util {

// Ids of the processes whose image name is exeName (without regard to ASCII case); none
// when no snapshot can be taken.
std::vector<DWORD> ProcessesNamed(const wchar_t* exeName);

}  // namespace util
