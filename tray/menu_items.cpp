/*
 * Turns the settings value "menu" into a MenuSpec. Split cuts the value at ';' into groups and
 * each later group at ',' into fields, and ParseDecimal reads fields 1 to 3. IsResourceId keeps
 * ordinary items to 16-bit ids. A command of -1 gives a separator entry whose ids stay zero; its
 * bitmap and string fields must still parse but are not range-checked. A malformed group is
 * skipped without affecting its neighbours.
 */
#include "tray/menu_items.h"

#include <optional>

namespace tray {
namespace {

// Always returns at least one part: an empty text gives one empty view, and "a;" gives "a" plus an
// empty last part, which is how a trailing ';' becomes a short group. The views point into text's
// storage and live only as long as it does.
std::vector<std::wstring_view> Split(std::wstring_view text, wchar_t separator) {
    std::vector<std::wstring_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        if (end == std::wstring_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// A decimal integer with an optional sign, spaces around it allowed; nothing else.
std::optional<long> ParseDecimal(std::wstring_view field) {
    while (!field.empty() && field.front() == L' ')
        field.remove_prefix(1);
    while (!field.empty() && field.back() == L' ')
        field.remove_suffix(1);
    bool negative = false;
    if (!field.empty() && (field.front() == L'-' || field.front() == L'+')) {
        negative = field.front() == L'-';
        field.remove_prefix(1);
    }
    if (field.empty())
        return std::nullopt;
    long value = 0;
    for (wchar_t c : field) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        value = value * 10 + (c - L'0');
        // Stopping at 0xFFFFFF keeps value far from overflowing long while the loop multiplies by
        // 10. For example, "70000" still parses here and is rejected later by IsResourceId.
        if (value > 0xFFFFFF)
            return std::nullopt;  // far beyond any resource or command id
    }
    return negative ? -value : value;
}

// Resource ids and menu command ids are 16-bit values.
bool IsResourceId(long value) {
    return value >= 0 && value <= 0xFFFF;
}

}  // namespace

MenuSpec ParseMenuSpec(std::wstring_view spec) {
    MenuSpec result;
    if (spec.empty())
        return result;
    // Set before any group is checked, so ";" or "9,1,2,3" still report groups while yielding no
    // entries.
    result.hasGroups = true;

    const std::vector<std::wstring_view> groups = Split(spec, L';');
    // Starts at 1 because group 0 never becomes an item.
    for (size_t index = 1; index < groups.size(); ++index) {
        const std::vector<std::wstring_view> fields = Split(groups[index], L',');
        if (fields.size() < 4)
            continue;
        const std::optional<long> command = ParseDecimal(fields[1]);
        const std::optional<long> bitmap = ParseDecimal(fields[2]);
        const std::optional<long> string = ParseDecimal(fields[3]);
        if (!command || !bitmap || !string)
            continue;

        MenuSpecEntry entry;
        // Only an exact -1 means a separator; -2 or any other negative fails IsResourceId below
        // and drops the group.
        if (*command == -1) {
            entry.separator = true;
        } else {
            if (!IsResourceId(*command) || !IsResourceId(*bitmap) || !IsResourceId(*string)) {
                continue;
            }
            entry.commandId = static_cast<UINT>(*command);
            entry.bitmapId = static_cast<UINT>(*bitmap);
            entry.stringId = static_cast<UINT>(*string);
        }
        result.entries.push_back(entry);
    }
    return result;
}

}  // namespace tray
