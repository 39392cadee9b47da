// The feature items of the tray menu, as the settings value "menu" describes them.
//
// The value is a list of groups separated by ';', each a list of fields separated by ','.
// Group 0 is never shown. Every later group names one item: field 1 is its command id
// (-1 for a separator), field 2 its bitmap resource, field 3 its string resource, each a
// decimal integer; field 0 is not used. A group with fewer than four fields, or with a field
// 1 to 3 that is empty or not a number, is left out (a trailing ';' gives such a group).
#pragma once

#include <windows.h>

#include <string_view>
#include <vector>

namespace tray {

struct MenuSpecEntry {
    bool separator = false;
    UINT commandId = 0;
    UINT bitmapId = 0;
    UINT stringId = 0;
};

struct MenuSpec {
    // True when the value held any group at all: the feature items are then set apart from
    // the exit item by a separator, even when every group was left out.
    bool hasGroups = false;
    std::vector<MenuSpecEntry> entries;  // in the order they appear in the menu
};

MenuSpec ParseMenuSpec(std::wstring_view spec);

}  // namespace tray
