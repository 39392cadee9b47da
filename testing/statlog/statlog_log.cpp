/*
 * Parses the log that statlog.dll writes back into StatlogRecord values, one per line.
 * ReadWholeFile loads the whole file into memory and tells a missing file apart from other open
 * failures. ReadStatlogLog then splits each line on tabs, converts the first eight fields from
 * UTF-8 and parses the rest with ParseInt. Any malformed line rejects the whole log.
 */
#include "testing/statlog/statlog_log.h"

#include "util/strconv.h"
#include "util/unique_handle.h"

#include <windows.h>

#include <cstdlib>
#include <sstream>

namespace {

bool ReadWholeFile(const std::wstring& path, std::string& content, bool& missing) {
    util::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Only file-not-found counts as an empty log; any other open failure makes the caller return
    // false.
    missing = !file && ::GetLastError() == ERROR_FILE_NOT_FOUND;
    if (!file)
        return missing;
    char chunk[4096];
    DWORD read = 0;
    while (::ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) && read > 0) {
        content.append(chunk, read);
    }
    return true;
}

bool ParseInt(const std::string& text, int& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    value = static_cast<int>(std::strtol(text.c_str(), &end, 10));
    // strtol must consume all of the text, so "12x" fails while "-2" passes.
    return *end == '\0';
}

}  // namespace

bool ReadStatlogLog(const std::wstring& logPath, std::vector<StatlogRecord>& records) {
    records.clear();
    std::string content;
    bool missing = false;
    if (!ReadWholeFile(logPath, content, missing))
        return false;
    if (missing)
        return true;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            fields.push_back(line.substr(start, tab - start));
        }
        fields.push_back(line.substr(start));
        // getline has already removed the newline; a line that is cut short or has a stray tab
        // gives some other count.
        if (fields.size() != 16)
            return false;
        StatlogRecord record;
        std::wstring* texts[] = {&record.product,   &record.channel,   &record.version,
                                 &record.machineId, &record.serverUrl, &record.action,
                                 &record.detail,    &record.data};
        for (size_t i = 0; i < 8; ++i)
            *texts[i] = util::Utf8ToWide(fields[i]);
        for (size_t i = 0; i < 6; ++i) {
            if (!ParseInt(fields[8 + i], record.values[i]))
                return false;
        }
        if (!ParseInt(fields[14], record.collector) || !ParseInt(fields[15], record.reporter)) {
            return false;
        }
        records.push_back(std::move(record));
    }
    // A last line without a newline is treated as unfinished, so the log fails; records parsed
    // before it stay in records.
    return content.empty() || content.back() == '\n';
}
