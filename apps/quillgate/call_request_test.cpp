/*
 * Pins the request format: where the module list splits, that only spaces are escaped, the MD5
 * signature against fixed answers, and that SignedQuery signs the escaped text.
 */
#include "apps/quillgate/call_request.h"

#include <gtest/gtest.h>

namespace quillgate {
namespace {

TEST(CallRequestTest, ModuleListIsCutAtEveryComma) {
    const struct {
        const wchar_t* list;
        std::vector<std::wstring> pieces;
    } cases[] = {
        {L"", {}},          {L"sample", {L"sample"}},   {L"a,,b,", {L"a", L"", L"b", L""}},
        {L",", {L"", L""}}, {L" a ,B", {L" a ", L"B"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.pieces, SplitModuleList(c.list)) << c.list;
    }
}

TEST(CallRequestTest, OnlySpacesAreEscaped) {
    EXPECT_EQ(L"a%20b%20%20c%20", EscapeSpaces(L"a b  c "));
    // Existing percent sequences and plus signs are left alone, so "%20" is not escaped a second
    // time.
    EXPECT_EQ(L"x=%20&y=%41+", EscapeSpaces(L"x=%20&y=%41+"));
}

// Known answers computed outside this code base (MD5 of the UTF-16LE bytes with the salt).
TEST(CallRequestTest, SignatureIsMd5OfTheUtf16TextWithTheSalt) {
    EXPECT_EQ(L"68b4cdec6a3cd7cfff6cc0ccbfbdabad", SignQuery(L""));
    EXPECT_EQ(L"6813024cc03117eb6025c526bc0fbaed",
              SignQuery(L"method=core.GetFullVersion&main_wnd=918"));
    // A one-letter case change alters the signature, so the method name is signed exactly as
    // given.
    EXPECT_EQ(L"35de6f46cc1f77972db57ba129de2a86",
              SignQuery(L"method=core.getFullVersion&main_wnd=918"));
}

TEST(CallRequestTest, SignedQueryEscapesBeforeSigning) {
    const std::wstring query = SignedQuery(L"method=m.x&q=a b", L"42");
    const std::wstring signedPart = L"method=m.x&q=a%20b&main_wnd=42";
    EXPECT_EQ(signedPart + L"&api_sign=" + SignQuery(signedPart), query);
    // An empty window text still adds "&main_wnd=" before the signature.
    EXPECT_EQ(L"method=m.x&main_wnd=&api_sign=" + SignQuery(L"method=m.x&main_wnd="),
              SignedQuery(L"method=m.x", L""));
}

}  // namespace
}  // namespace quillgate
