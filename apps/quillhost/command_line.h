// The quillhost command line: switches are words introduced by "-" or "/" anywhere on
// the line, ending at a blank, a tab or the end, compared without regard to case.
#pragma once

#include <string_view>
#include <vector>

#include "common/launch_mode.h"

enum class RegistrationSwitch { None, Register, Unregister };

// Every switch word of the line, in order.
std::vector<std::wstring_view> SwitchWords(std::wstring_view commandLine);

// The first word that is "Embedding", "Automation" or "ShowPage" decides; Normal otherwise.
LaunchMode FindLaunchMode(std::wstring_view commandLine);

// The first word that is "UnregServer" or "RegServer".
RegistrationSwitch FindRegistrationSwitch(std::wstring_view commandLine);

// What a second instance forwards: true when the whole rest of the line after some "-" or
// "/" is "ShowPage", so the switch must be the last word.
bool EndsWithShowPageSwitch(std::wstring_view commandLine);
