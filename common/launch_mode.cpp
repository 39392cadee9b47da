/*
 * Turns a launch mode into the word the updater gets, and parses the updater's command line back
 * into a mode and a completeness flag. ArgumentWords skips the program path, quoted or not, and
 * splits the rest on blanks and tabs. ParseUpdaterCommandLine matches the first word against the
 * three mode words and the second word against "1".
 */
#include "common/launch_mode.h"

#include <vector>

#include "util/ascii.h"

namespace {

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

// The words after the program path, which may be quoted.
std::vector<std::wstring_view> ArgumentWords(std::wstring_view line) {
    // A quoted path ends after its closing quote. An unclosed quote swallows the whole line, so
    // "unclosed quote Embedding 1 yields no words. An unquoted path ends at the first blank.
    size_t at = 0;
    if (!line.empty() && line[0] == L'"') {
        const size_t close = line.find(L'"', 1);
        at = close == std::wstring_view::npos ? line.size() : close + 1;
    }
    while (at < line.size() && !IsBlank(line[at]))
        ++at;
    std::vector<std::wstring_view> words;
    while (at < line.size()) {
        while (at < line.size() && IsBlank(line[at]))
            ++at;
        const size_t start = at;
        while (at < line.size() && !IsBlank(line[at]))
            ++at;
        if (at > start)
            words.push_back(line.substr(start, at - start));
    }
    return words;
}

}  // namespace

const wchar_t* LaunchModeName(LaunchMode mode) {
    switch (mode) {
        case LaunchMode::Automation:
            return L"Automation";
        case LaunchMode::Embedding:
            return L"Embedding";
        // ShowPage and any other value fall here, so they are handed on as Normal.
        default:
            return L"Normal";
    }
}

std::wstring UpdaterArguments(LaunchMode mode, bool complete) {
    return std::wstring(LaunchModeName(mode)) + (complete ? L" 1" : L" 0");
}

UpdaterCommand ParseUpdaterCommandLine(std::wstring_view commandLine) {
    UpdaterCommand command;
    const std::vector<std::wstring_view> words = ArgumentWords(commandLine);
    if (!words.empty()) {
        // ShowPage is not among the candidates, so a first word of "ShowPage" leaves hasMode
        // false.
        for (LaunchMode mode :
             {LaunchMode::Normal, LaunchMode::Automation, LaunchMode::Embedding}) {
            if (util::EqualsIgnoreAsciiCase(words[0], LaunchModeName(mode))) {
                command.hasMode = true;
                command.mode = mode;
            }
        }
    }
    // The flag needs an exact "1", so "10" gives false. The flag is read even when the first word
    // is no mode, so "RegServer 1" gives complete true.
    command.complete = words.size() > 1 && words[1] == L"1";
    return command;
}
