#include "util/locale_order.h"

#include <windows.h>

namespace util {

int CompareInUserLocale(std::wstring_view left, std::wstring_view right) noexcept {
    const int order =
        ::CompareStringW(LOCALE_USER_DEFAULT, 0, left.data(), static_cast<int>(left.size()),
                         right.data(), static_cast<int>(right.size()));
    if (order == CSTR_LESS_THAN)
        return -1;
    if (order == CSTR_GREATER_THAN)
        return 1;
    return left.compare(right);  // equal to the locale, or the comparison failed
}

}  // namespace util
