/*
 * Checks the parser against a recording accepter. A table of documents pins down the events and
 * the exact stop point of each lexical error, and separate tests cover the length and NUL limits,
 * context passing, the missing accepter and accepter failures.
 */
#include "util/minixmlparser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records every event as one line: "start", "end", "<name", ">name", "@name=value", "#text".
class RecordingAccepter : public IKMiniSaxAccepter {
  public:
    std::vector<std::wstring> events;
    // Every event of this kind fails, but the parse aborts at the first one.
    std::wstring failOn;  // first event kind that answers E_FAIL
    void* seenContext = nullptr;

    HRESULT StartDocument(void* context) override { return Record(context, L"start", L""); }
    HRESULT EndDocument(void* context) override { return Record(context, L"end", L""); }
    HRESULT StartElement(void* context, const wchar_t* name) override {
        return Record(context, L"<", name);
    }
    HRESULT EndElement(void* context, const wchar_t* name) override {
        return Record(context, L">", name);
    }
    HRESULT Attribute(void* context, const wchar_t* name, const wchar_t* value) override {
        return Record(context, L"@", std::wstring(name) + L"=" + value);
    }
    HRESULT Characters(void* context, const wchar_t* text) override {
        return Record(context, L"#", text);
    }

  private:
    // Each event is logged before its result is decided, so a failing event still appears in
    // events.
    HRESULT Record(void* context, const std::wstring& kind, const std::wstring& text) {
        seenContext = context;
        events.push_back(kind + text);
        return kind == failOn ? E_FAIL : S_OK;
    }
};

struct ParseCase {
    const wchar_t* text;
    std::vector<std::wstring> events;  // between "start" and the optional "end"
    int error;                         // 0: complete document, "end" expected
    size_t offset;                     // where the reading stopped, for errors
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ReportsEventsAndStopPoint) {
    const ParseCase& c = GetParam();
    RecordingAccepter accepter;
    MiniXmlStop stop;
    const std::wstring text = c.text;
    // The length excludes the terminator, and every table case expects S_OK, lexical errors
    // included.
    EXPECT_EQ(ParseMiniXml(text.c_str(), text.size(), &accepter, nullptr, &stop), S_OK);
    std::vector<std::wstring> expected{L"start"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    // EndDocument is sent only when the text was read completely, so error cases expect no "end".
    if (c.error == 0)
        expected.push_back(L"end");
    EXPECT_EQ(accepter.events, expected);
    EXPECT_EQ(stop.error, c.error);
    if (c.error != 0) {
        EXPECT_EQ(stop.offset, c.offset);
    }
}

// Error offsets are zero-based positions of the rejected character. In "<a></a  >" the second
// blank, at 7, is rejected because only one blank may close an end tag. In "<a/>text" the trailing
// text never meets a '<', so the document ends incomplete at its length, 8. "<a></b>" passes
// because end tags are not matched.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParseTable,
    ::testing::Values(
        ParseCase{L"", {}, 0, 0},
        ParseCase{L"<?xml version=\"1.0\"?>\r\n<a/>", {L"<a", L">a"}, 0, 0},
        ParseCase{L"<?xml ? ><a/>", {L"<a", L">a"}, 0, 0},
        ParseCase{L"<a b=\"1\" c=\"x&amp;y\"/>", {L"<a", L"@b=1", L"@c=x&y", L">a"}, 0, 0},
        ParseCase{L"<a  b = \"1\" />", {L"<a", L"@b=1", L">a"}, 0, 0},
        ParseCase{L"<a v=\"<&lt;&gt;&quot;\n\"/>", {L"<a", L"@v=<<>\"\n", L">a"}, 0, 0},
        ParseCase{L"<a></b>", {L"<a", L">b"}, 0, 0}, ParseCase{L"< a></ a >", {L"<a", L">a"}, 0, 0},
        ParseCase{L"<a>\t x y  </a>", {L"<a", L"#x y  ", L">a"}, 0, 0},
        ParseCase{L"<a>&lt;b</a>", {L"<a", L"#<b", L">a"}, 0, 0},
        ParseCase{L"<a>x&amp;&gt;y</a>", {L"<a", L"#x&>y", L">a"}, 0, 0},
        ParseCase{L"<A_1-b></A_1-b>", {L"<A_1-b", L">A_1-b"}, 0, 0},
        ParseCase{L"<a>", {L"<a"}, 0, 0},  // open elements do not make it incomplete
        // Each lexical error, at the character that raises it.
        ParseCase{L"<a/>text", {L"<a", L">a"}, LS_CONTENT, 8},
        ParseCase{L"<a>>", {L"<a"}, LS_CONTENT, 3},
        ParseCase{L"<!-- c --><a/>", {}, LS_TAG_OPEN, 1},
        ParseCase{L"<![CDATA[x]]>", {}, LS_TAG_OPEN, 1},
        ParseCase{L"<?x a?b?><a/>", {}, LS_PI_END, 6}, ParseCase{L"<a:b/>", {}, LS_ELEMENT_NAME, 2},
        ParseCase{L"<a.b/>", {}, LS_ELEMENT_NAME, 2},
        ParseCase{L"<a \"x\"/>", {L"<a"}, LS_IN_TAG, 3},
        ParseCase{L"<a/ x>", {L"<a", L">a"}, LS_EMPTY_END, 4},
        ParseCase{L"</1>", {}, LS_END_TAG_OPEN, 2},
        ParseCase{L"<a></a/>", {L"<a"}, LS_END_TAG_NAME, 6},
        ParseCase{L"<a></a  >", {L"<a", L">a"}, LS_END_TAG_CLOSE, 7},
        ParseCase{L"<a b:c=\"1\"/>", {L"<a"}, LS_ATTR_NAME, 4},
        ParseCase{L"<a b/>", {L"<a"}, LS_ATTR_NAME, 4},
        ParseCase{L"<a b />", {L"<a"}, LS_AFTER_ATTR_NAME, 5},
        ParseCase{L"<a b='1'/>", {L"<a"}, LS_BEFORE_ATTR_VALUE, 5},
        ParseCase{L"<a>x>y</a>", {L"<a"}, LS_TEXT, 4},
        ParseCase{L"<a>&AMP;</a>", {L"<a"}, LS_ENTITY, 7},
        ParseCase{L"<a v=\"&#65;\"/>", {L"<a"}, LS_ENTITY, 10},
        // Truncated documents end incomplete at the text's end.
        ParseCase{L"<a v=\"1", {L"<a"}, LS_CONTENT, 7},
        ParseCase{L"<a>&amp", {L"<a"}, LS_CONTENT, 7}, ParseCase{L"<?xml", {}, LS_CONTENT, 5}));

TEST(MiniXmlParser, StopsAtLengthOrNul) {
    // The array holds 13 characters before its terminator, with an embedded NUL at index 8, right
    // after "<b/>".
    const wchar_t text[] = L"<a/><b/>\0<c/>";
    RecordingAccepter byLength;
    // A length of 4 covers only "<a/>", so "<b/>" is never seen.
    EXPECT_EQ(ParseMiniXml(text, 4, &byLength, nullptr), S_OK);
    EXPECT_EQ(byLength.events, (std::vector<std::wstring>{L"start", L"<a", L">a", L"end"}));

    RecordingAccepter byNul;
    // With the whole array as length, reading stops at the embedded NUL: start, <a, >a, <b, >b and
    // end, with "<c/>" never reached.
    EXPECT_EQ(ParseMiniXml(text, sizeof(text) / sizeof(text[0]), &byNul, nullptr), S_OK);
    EXPECT_EQ(byNul.events.size(), 6u);
    EXPECT_EQ(byNul.events[4], L">b");

    RecordingAccepter nullText;
    // A null text is read as empty, whatever the length, and still gets both document events.
    EXPECT_EQ(ParseMiniXml(nullptr, 10, &nullText, nullptr), S_OK);
    EXPECT_EQ(nullText.events, (std::vector<std::wstring>{L"start", L"end"}));
}

TEST(MiniXmlParser, PassesContextAndRejectsMissingAccepter) {
    RecordingAccepter accepter;
    int context = 0;
    EXPECT_EQ(ParseMiniXml(L"<a/>", 4, &accepter, &context), S_OK);
    EXPECT_EQ(accepter.seenContext, &context);
    EXPECT_EQ(ParseMiniXml(L"<a/>", 4, nullptr, nullptr), E_INVALIDARG);
}

TEST(MiniXmlParser, AccepterFailureAbortsAtOnce) {
    const std::wstring text = L"<a b=\"1\">x<c/></a>";
    struct Case {
        const wchar_t* failOn;
        size_t eventsSeen;  // the failing event included
    };
    // The text's events are start, <a, @b=1, #x, <c, >c, >a and end, numbered 1 to 8. Failing on
    // ">" stops at >c, the first end event, after 6, and each failure ends with E_ABORT and
    // LS_CALLBACK_FAILED.
    for (const Case& c : {Case{L"start", 1}, Case{L"<", 2}, Case{L"@", 3}, Case{L"#", 4},
                          Case{L">", 6}, Case{L"end", 8}}) {
        RecordingAccepter accepter;
        accepter.failOn = c.failOn;
        MiniXmlStop stop;
        EXPECT_EQ(ParseMiniXml(text.c_str(), text.size(), &accepter, nullptr, &stop), E_ABORT)
            << c.failOn;
        EXPECT_EQ(accepter.events.size(), c.eventsSeen) << c.failOn;
        EXPECT_EQ(stop.error, LS_CALLBACK_FAILED);
    }
}

TEST(MiniXmlParser, EmptyElementFailingStartSkipsEnd) {
    RecordingAccepter accepter;
    accepter.failOn = L"<";
    EXPECT_EQ(ParseMiniXml(L"<a/>", 4, &accepter, nullptr), E_ABORT);
    // StartElement fails at the slash, before EndElement would be sent, so only two events are
    // logged.
    EXPECT_EQ(accepter.events, (std::vector<std::wstring>{L"start", L"<a"}));
}

}  // namespace
