#include "common/launch_mode.h"

const wchar_t* LaunchModeName(LaunchMode mode) {
    switch (mode) {
        case LaunchMode::Automation:
            return L"Automation";
        case LaunchMode::Embedding:
            return L"Embedding";
        default:
            return L"Normal";
    }
}

std::wstring UpdaterArguments(LaunchMode mode, bool complete) {
    return std::wstring(LaunchModeName(mode)) + (complete ? L" 1" : L" 0");
}
