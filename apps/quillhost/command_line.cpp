/*
 * Parses switches out of a raw command line. SwitchWords collects each word that follows a "-" or
 * "/", and the two finders walk those words in order and return on the first one they recognise.
 * EndsWithShowPageSwitch works differently: it tests whether the whole remaining text after any
 * lead character is exactly ShowPage.
 */
#include "apps/quillhost/command_line.h"

#include "util/ascii.h"

namespace {

bool IsSwitchLead(wchar_t c) { return c == L'-' || c == L'/'; }
bool IsWordEnd(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<std::wstring_view> SwitchWords(std::wstring_view line) {
    std::vector<std::wstring_view> words;
    for (size_t i = 0; i < line.size(); ++i) {
        // A lead counts anywhere, even inside a word, and scanning resumes right after it. So
        // "-x-y" yields both "x-y" and "y", and "a-b c" yields "b".
        if (!IsSwitchLead(line[i])) continue;
        size_t end = i + 1;
        while (end < line.size() && !IsWordEnd(line[end])) ++end;
        // The word excludes the lead. A lone "-" followed by a blank, or at the very end, yields
        // an empty word, which matches nothing.
        words.push_back(line.substr(i + 1, end - i - 1));
    }
    return words;
}

LaunchMode FindLaunchMode(std::wstring_view line) {
    for (std::wstring_view word : SwitchWords(line)) {
        if (util::EqualsIgnoreAsciiCase(word, L"Embedding")) return LaunchMode::Embedding;
        if (util::EqualsIgnoreAsciiCase(word, L"Automation")) return LaunchMode::Automation;
        if (util::EqualsIgnoreAsciiCase(word, L"ShowPage")) return LaunchMode::ShowPage;
    }
    return LaunchMode::Normal;
}

RegistrationSwitch FindRegistrationSwitch(std::wstring_view line) {
    for (std::wstring_view word : SwitchWords(line)) {
        if (util::EqualsIgnoreAsciiCase(word, L"UnregServer")) return RegistrationSwitch::Unregister;
        if (util::EqualsIgnoreAsciiCase(word, L"RegServer")) return RegistrationSwitch::Register;
    }
    return RegistrationSwitch::None;
}

bool EndsWithShowPageSwitch(std::wstring_view line) {
    for (size_t i = 0; i < line.size(); ++i) {
        // The comparison takes everything after the lead, blanks included, so only a final switch
        // with nothing after it qualifies.
        if (IsSwitchLead(line[i]) && util::EqualsIgnoreAsciiCase(line.substr(i + 1), L"ShowPage")) {
            return true;
        }
    }
    return false;
}
