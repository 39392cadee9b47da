/*
 * Checks the query helpers with tables of inputs and expected results. Each input is streamed into
 * the failure message, so a failing row names itself.
 */
#include "bridge/web_query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bridge {
namespace {

TEST(FindQueryVariable, LooksUpTheFirstPairWithThatKeyAndDecodesIt) {
    struct Case {
        const char* query;
        std::optional<std::string> value;
    };
    // Rows cover case-insensitive keys, a key that only ends in "method", the first of two
    // matches, kept malformed escapes, and pairs without "=".
    const Case cases[] = {
        {"method=core.GetFullVersion&main_wnd=1&api_sign=x", "core.GetFullVersion"},
        {"main_wnd=1&METHOD=core.X", "core.X"},
        {"xmethod=a.b&method=c.d", "c.d"},
        {"method=a.b&method=c.d", "a.b"},
        {"method=a%2Eb+c%zz%4", "a.b c%zz%4"},
        {"method=%41%4", "A%4"},
        {"method=", ""},
        {"method&method=a.b", "a.b"},
        {"main_wnd=1", std::nullopt},
        {"method", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindQueryVariable(c.query, "method"), c.value) << c.query;
    }
}

TEST(SplitMethodValue, SplitsAtTheFirstDotAndRefusesWhatDoesNotFit) {
    // 25 is the longest name allowed and 26 is one too many. "a." plus 258 bytes makes 260, one
    // over the value cap of 259.
    const std::string name25(25, 'm');
    const std::string name26(26, 'm');
    struct Case {
        std::string value;
        bool accepted;
        std::string module;
        std::string method;
    };
    const Case cases[] = {
        {"core.GetFullVersion", true, "core", "GetFullVersion"},
        {"a.b.c", true, "a", "b.c"},
        {".x", true, "", "x"},
        {name25 + "." + name25, true, name25, name25},
        {name26 + ".x", false, "", ""},
        {"x." + name26, false, "", ""},
        {"core.", false, "", ""},
        {"core", false, "", ""},
        {"", false, "", ""},
        {std::string("co\0re.x", 7), false, "", ""},
        {"a." + std::string(258, 'b'), false, "", ""},
    };
    for (const Case& c : cases) {
        const std::optional<CallTarget> target = SplitMethodValue(c.value);
        ASSERT_EQ(target.has_value(), c.accepted) << c.value;
        if (target) {
            EXPECT_EQ(target->module, c.module);
            EXPECT_EQ(target->method, c.method);
        }
    }
}

TEST(DecodeParamString, DecodesEscapesUpToTheFirstQuestionMarkOrHash) {
    struct Case {
        const wchar_t* query;
        std::wstring decoded;
    };
    // Rows show "+" kept, decoding stopping at a raw "?" or "#" but not at a decoded "%3F", both
    // hex letter cases, and UTF-16 text passing through.
    const Case cases[] = {
        {L"x=a%20b", L"x=a b"},
        {L"x=a+b", L"x=a+b"},
        {L"x=1?y=%41", L"x=1?y=%41"},
        {L"x=%41#%41", L"x=A#%41"},
        {L"x=%3F%41", L"x=?A"},
        {L"x=%E4%e4", L"x=\u00e4\u00e4"},
        {L"x=%4", L"x=%4"},
        {L"x=%zz%", L"x=%zz%"},
        {L"x=\u4e2d%20", L"x=\u4e2d "},
        {L"", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeParamString(c.query), c.decoded) << c.query;
    }
}

TEST(IsLoopbackHost, AcceptsOnlyLoopbackNamesWithAnOptionalPort) {
    struct Case {
        const char* host;
        bool accepted;
    };
    // Suffix and prefix tricks, a non-digit or second port, and a bracketed address are refused; a
    // missing header and an empty port are accepted.
    const Case cases[] = {
        {nullptr, true},
        {"127.0.0.1", true},
        {"127.0.0.1:9090", true},
        {"LocalHost:80", true},
        {"localhost", true},
        {"localhost:", true},
        {"evil.example", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.evil.example:9090", false},
        {"localhost:80x", false},
        {"localhost:80:81", false},
        {"127.0.0.2", false},
        {"[::1]:9090", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsLoopbackHost(c.host), c.accepted) << (c.host ? c.host : "(no Host)");
    }
}

}  // namespace
}  // namespace bridge
