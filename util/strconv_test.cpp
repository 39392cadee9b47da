#include "util/strconv.h"

#include <gtest/gtest.h>

namespace {

TEST(StrConv, RoundTripsThroughUtf8AndAnsi) {
    const std::wstring chinese = L"\x7a0b\x5e8f\x542f\x52a8";  // four CJK characters
    EXPECT_EQ(util::WideToUtf8(chinese), "\xe7\xa8\x8b\xe5\xba\x8f\xe5\x90\xaf\xe5\x8a\xa8");
    EXPECT_EQ(util::Utf8ToWide(util::WideToUtf8(chinese)), chinese);
    EXPECT_EQ(util::AnsiToWide(util::WideToAnsi(L"plain ascii")), L"plain ascii");
    EXPECT_EQ(util::WideToAnsi(L""), "");
    // Embedded NULs are carried, not treated as the end.
    EXPECT_EQ(util::AnsiToWide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

}  // namespace
