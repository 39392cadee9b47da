// The log that the test telemetry library statlog.dll writes beside itself: one UTF-8 line
// per record, fields separated by tabs, in this order:
//   product, channel, version, machine id, server URL, action, detail, data,
//   the six integers, the collector's number (counted per loaded DLL from 1) and the
//   reporter's number (counted per collector from 1).
// Tabs and line breaks inside a text field are written as blanks; a null text as empty.
#pragma once

#include <array>
#include <string>
#include <vector>

constexpr wchar_t kStatlogLogName[] = L"statlog.log";

struct StatlogRecord {
    std::wstring product, channel, version, machineId, serverUrl, action, detail, data;
    std::array<int, 6> values{};
    int collector = 0;
    int reporter = 0;
};

// Reads the records of the log at logPath in order (none when the file is missing); false
// when a line is not a whole record.
bool ReadStatlogLog(const std::wstring& logPath, std::vector<StatlogRecord>& records);
