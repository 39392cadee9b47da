// Feeds the parser and the store generated, truncated and mutated documents and checks
// what must hold for any input: no event after the reading stopped, EndDocument only for
// complete documents, the store keeps what was read, and no depth or size breaks either.
#include "util/minixmlparser.h"
#include "util/xmlregistry.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Only ASCII letters and the underscore may start a name in these checks.
bool IsNameStart(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_';
}
// Any element or attribute name outside this set is noted as a fault. For example, a name with ':'
// or '.' passed by the parser would fail the check.
bool IsName(const std::wstring& name) {
    if (name.empty() || !IsNameStart(name[0]))
        return false;
    for (wchar_t c : name) {
        if (!IsNameStart(c) && !(c >= L'0' && c <= L'9') && c != L'-')
            return false;
    }
    return true;
}

// Records the events and notes every breach of the event-order rules.
class CheckingAccepter : public IKMiniSaxAccepter {
  public:
    // Each event is recorded as a short string ("start", "end", "<name", ">name", "@name=value",
    // "#text"), so two runs can be compared as plain vectors.
    std::vector<std::wstring> events;
    std::vector<std::string> faults;
    // Set by EndDocument; from then on Add flags every further event.
    bool ended = false;

    HRESULT StartDocument(void*) override {
        // StartDocument must come before any other event.
        if (!events.empty())
            faults.push_back("StartDocument not first");
        return Add(L"start");
    }
    HRESULT EndDocument(void*) override {
        // The end event is added before ended is set, so it is not flagged itself.
        HRESULT result = Add(L"end");
        ended = true;
        return result;
    }
    HRESULT StartElement(void*, const wchar_t* name) override {
        if (!IsName(name))
            faults.push_back("bad element name");
        return Add(L"<" + std::wstring(name));
    }
    HRESULT EndElement(void*, const wchar_t* name) override {
        if (!IsName(name))
            faults.push_back("bad end-tag name");
        return Add(L">" + std::wstring(name));
    }
    HRESULT Attribute(void*, const wchar_t* name, const wchar_t* value) override {
        if (!IsName(name))
            faults.push_back("bad attribute name");
        return Add(L"@" + std::wstring(name) + L"=" + value);
    }
    HRESULT Characters(void*, const wchar_t* text) override {
        return Add(L"#" + std::wstring(text));
    }

  private:
    HRESULT Add(std::wstring event) {
        if (ended)
            faults.push_back("event after EndDocument");
        events.push_back(std::move(event));
        return S_OK;
    }
};

// Holds one parse's result, its stop record and the events it produced.
struct ParseRun {
    HRESULT result;
    MiniXmlStop stop;
    CheckingAccepter accepter;
};

void Parse(const std::wstring& text, size_t length, ParseRun& run) {
    // The context is null because this accepter ignores it. length may be shorter than the text,
    // which parses a prefix without copying it.
    run.result = ParseMiniXml(text.data(), length, &run.accepter, nullptr, &run.stop);
}

// Checks one parse of text against the rules that hold for every input.
void CheckParse(const std::wstring& text) {
    ParseRun run;
    Parse(text, text.size(), run);
    // Every input returns S_OK; lexical errors are reported only through stop.
    ASSERT_EQ(run.result, S_OK);
    EXPECT_TRUE(run.accepter.faults.empty()) << run.accepter.faults.front();
    ASSERT_FALSE(run.accepter.events.empty());
    EXPECT_EQ(run.accepter.events.front(), L"start");
    // An error of 0 means the document was complete, so EndDocument must have been sent.
    if (run.stop.error == 0) {
        EXPECT_TRUE(run.accepter.ended);
        return;
    }
    EXPECT_FALSE(run.accepter.ended);
    // A stop must carry an error code between LS_CONTENT and LS_ENTITY, and an offset within the
    // text.
    ASSERT_GE(run.stop.error, LS_CONTENT);
    ASSERT_LE(run.stop.error, LS_ENTITY);
    ASSERT_LE(run.stop.offset, text.size());
    // Stopping at the end of the text or at a NUL means the text ran out. For example, "<a" stops
    // at offset 2, which equals its size, and must report LS_CONTENT.
    if (run.stop.offset == text.size() || text[run.stop.offset] == L'\0') {
        EXPECT_EQ(run.stop.error, LS_CONTENT);  // ran out of text inside markup
        return;
    }
    // The reading stopped at the offending character: the text before it yields the same
    // events, and nothing after it was looked at.
    ParseRun before;
    // Parsing only the characters before the offending one must give the same events. The only
    // difference allowed is a trailing "end", which is dropped when that shorter text happened to
    // be complete.
    Parse(text, run.stop.offset, before);
    std::vector<std::wstring> beforeEvents = before.accepter.events;
    if (before.accepter.ended)
        beforeEvents.pop_back();
    EXPECT_EQ(beforeEvents, run.accepter.events);
    ParseRun upTo;
    // Adding just the offending character must give the same error at the same offset, which shows
    // the parser did not look further ahead.
    Parse(text, run.stop.offset + 1, upTo);
    EXPECT_EQ(upTo.stop.error, run.stop.error);
    EXPECT_EQ(upTo.stop.offset, run.stop.offset);
}

// The tree in document order, one line per key (its path) and per value.
std::vector<std::wstring> Flatten(KRegistry& store) {
    // Walks the tree depth-first with an explicit stack. The root yields "", a key yields its path
    // such as "\a\b", and a value yields "path|name=text". For example, a root with child a
    // holding v=1 gives "", "\a", "\a|v=1".
    std::vector<std::wstring> lines;
    KRegKey* root = store.GetRootKey();
    if (root == nullptr)
        return lines;
    std::vector<std::pair<KRegKey*, std::wstring>> pending{{root, L""}};
    while (!pending.empty()) {
        auto [key, path] = pending.back();
        pending.pop_back();
        lines.push_back(path);
        for (size_t i = 0; i < key->ValueCount(); ++i) {
            lines.push_back(path + L"|" + key->Value(i)->Name() + L"=" + key->Value(i)->Text());
        }
        // Children are pushed last-first so that they pop in document order. The i-- > 0 form
        // stops cleanly at zero children despite the unsigned index.
        for (size_t i = key->ChildCount(); i-- > 0;) {
            pending.emplace_back(key->Child(i), path + L"\\" + std::wstring(key->Child(i)->Name()));
        }
    }
    return lines;
}

// Builds a CRLF-separated document with an XML declaration, a registry wrapper, two domains and
// three modules of three files each. Each file carries path, url, crc and proxy attributes, and
// each url holds an &amp; entity.
std::wstring Manifest() {
    std::wstring text =
        L"<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<registry>\r\n"
        L"  <info sign=\"c2lnbmF0dXJl\" date=\"20261201\" version=\"1204\">\r\n"
        L"    <domainlist>\r\n"
        L"      <domain1 name=\"pages.example\"/>\r\n"
        L"      <domain2 name=\"www.example\"/>\r\n"
        L"    </domainlist>\r\n"
        L"    <modulelist>\r\n";
    const wchar_t* modules[] = {L"core", L"internal_dat", L"cleaner"};
    for (int m = 0; m < 3; ++m) {
        const std::wstring number = std::to_wstring(m + 1);
        text +=
            L"      <module" + number + L" name=\"" + modules[m] + L"\">\r\n        <filelist>\r\n";
        for (int f = 1; f <= 3; ++f) {
            const std::wstring file = std::to_wstring(f);
            // crc is 0x1a2b3c plus the file number in decimal. proxy is "1" only for the first
            // file of each module.
            text += L"          <file" + file + L" path=\"" + modules[m] + L"\\f" + file +
                    L".dll\" url=\"http://dl.example/get?a=1&amp;b=" + file + L"\" crc=\"" +
                    std::to_wstring(0x1a2b3c + f) + L"\" proxy=\"" + (f == 1 ? L"1" : L"0") +
                    L"\"/>\r\n";
        }
        text += L"        </filelist>\r\n      </module" + number + L">\r\n";
    }
    text += L"    </modulelist>\r\n  </info>\r\n</registry>\r\n";
    return text;
}

// Cuts the manifest at every offset from 0 to its full length, and checks both the parser events
// and the loaded tree against those of the whole text.
TEST(XmlRobustness, TruncationAtEveryOffset) {
    const std::wstring full = Manifest();
    ParseRun fullRun;
    Parse(full, full.size(), fullRun);
    ASSERT_EQ(fullRun.stop.error, 0);
    KXMLRegistry fullStore;
    ASSERT_EQ(fullStore.LoadText(full), S_OK);
    const std::vector<std::wstring> fullLines = Flatten(fullStore);
    // Counting the keys and values that Manifest builds gives 65 lines, so this bound rules out a
    // near-empty tree making the prefix checks vacuous.
    ASSERT_GT(fullLines.size(), 50u);

    // The number of lines may only grow as the prefix grows. A longer cut never loses keys or
    // values that a shorter one kept.
    size_t previousLines = 0;
    for (size_t n = 0; n <= full.size(); ++n) {
        const std::wstring prefix = full.substr(0, n);
        CheckParse(prefix);
        // One pass and no look-ahead: a cut text's events lead the whole text's events.
        ParseRun run;
        Parse(prefix, n, run);
        std::vector<std::wstring> events = run.accepter.events;
        // A prefix that is itself a complete document ends with "end", which the whole text sends
        // only later. It is removed before the leading-events comparison.
        if (run.accepter.ended)
            events.pop_back();
        ASSERT_LE(events.size(), fullRun.accepter.events.size()) << n;
        ASSERT_TRUE(std::equal(events.begin(), events.end(), fullRun.accepter.events.begin())) << n;

        KXMLRegistry store;
        // A cut document is a lexical stop, not a failed parse, so the load still succeeds.
        ASSERT_EQ(store.LoadText(prefix), S_OK) << n;
        const std::vector<std::wstring> lines = Flatten(store);
        ASSERT_LE(lines.size(), fullLines.size()) << n;
        ASSERT_TRUE(std::equal(lines.begin(), lines.end(), fullLines.begin())) << n;
        ASSERT_GE(lines.size(), previousLines) << n;
        previousLines = lines.size();
    }
    // The last prefix is the whole text, so its line count must match the full tree.
    EXPECT_EQ(previousLines, fullLines.size());
}

// One draw in four is any 16-bit unit, including NUL and lone surrogates. One in four is a
// lowercase letter, and the rest come from the markup table. Repeated characters in that table
// weight the choice, and the -1 keeps its terminating NUL out.
wchar_t RandomUnit(std::mt19937& random) {
    static const wchar_t kMarkup[] = L"<<<>>/?=\"\"&;  \r\nab_-1:.'!";
    switch (random() % 4) {
        case 0:
            return static_cast<wchar_t>(random() % 0x10000);  // any code unit, NUL and surrogates
        case 1:
            return static_cast<wchar_t>(L'a' + random() % 26);
        default:
            return kMarkup[random() % (sizeof(kMarkup) / sizeof(wchar_t) - 1)];
    }
}

TEST(XmlRobustness, RandomDocuments) {
    // A fixed seed makes every generated document repeatable from the index shown by SCOPED_TRACE.
    std::mt19937 random(20261212);
    static const wchar_t* kPieces[] = {L"<registry>",   L"</registry>", L"<a>",   L"</a>",
                                       L"<b x=\"1\"/>", L" id=\"",      L"&amp;", L"&lt",
                                       L"<?",           L"?>"};
    for (int i = 0; i < 3000; ++i) {
        std::wstring text;
        // Lengths run from 0 to 199 units; whole pieces may push the text past that length.
        const size_t length = random() % 200;
        while (text.size() < length) {
            if (random() % 3 == 0) {
                text += kPieces[random() % (sizeof(kPieces) / sizeof(kPieces[0]))];
            } else {
                text += RandomUnit(random);
            }
        }
        SCOPED_TRACE(i);
        CheckParse(text);
        KXMLRegistry store;
        // A random document may return any success code but never a failure code, and a root must
        // exist even for garbage or empty text.
        EXPECT_GE(store.LoadText(text), 0);
        EXPECT_NE(store.GetRootKey(), nullptr);
        // Stops at the first failing document, so the output shows one case.
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(XmlRobustness, MutatedManifests) {
    const std::wstring original = Manifest();
    std::mt19937 random(4242);
    for (int i = 0; i < 2000; ++i) {
        std::wstring text = original;
        // Makes one to three edits, each replacing, inserting or deleting one unit at a random
        // place. Three deletions cannot empty the manifest, so the modulo never sees zero.
        for (int edits = 1 + random() % 3; edits > 0; --edits) {
            const size_t at = random() % text.size();
            switch (random() % 3) {
                case 0:
                    text[at] = RandomUnit(random);
                    break;
                case 1:
                    text.insert(at, 1, RandomUnit(random));
                    break;
                default:
                    text.erase(at, 1);
                    break;
            }
        }
        SCOPED_TRACE(i);
        CheckParse(text);
        KXMLRegistry store;
        // Unlike random text, a slightly damaged manifest must load with exactly S_OK and a root.
        EXPECT_EQ(store.LoadText(text), S_OK);
        ASSERT_NE(store.GetRootKey(), nullptr);
        if (::testing::Test::HasFailure())
            return;
    }
}

// Nests 100000 keys, far deeper than one call per level could keep on a default thread stack.
TEST(XmlRobustness, DeepNestingNeedsNoRecursion) {
    constexpr size_t kDepth = 100000;
    std::wstring text = L"<registry>";
    for (size_t i = 0; i < kDepth; ++i)
        text += L"<k v=\"1\">";
    for (size_t i = 0; i < kDepth; ++i)
        text += L"</k>";
    text += L"</registry>";

    // Kept on the heap so that reset() destroys the deep tree at a chosen point, inside the test.
    auto store = std::make_unique<KXMLRegistry>();
    ASSERT_EQ(store->LoadText(text), S_OK);
    size_t depth = 0;
    // Counts the steps down the single-child chain. The wrapper adds no key, so the chain holds
    // exactly the k keys.
    for (KRegKey* key = store->GetRootKey(); key->ChildCount() == 1; key = key->Child(0))
        ++depth;
    EXPECT_EQ(depth, kDepth);

    // A path through the whole depth resolves, and deep subtrees are destroyed without
    // recursion by DeleteKey, by a new load, and with the store.
    std::wstring path = L"k";
    for (size_t i = 1; i < kDepth; ++i)
        path += L"\\k";
    KRegKey* deepest = nullptr;
    // Resolves a path of 100000 "k" segments down to the innermost key.
    ASSERT_EQ(store->OpenKey(store->GetRootKey(), path, &deepest), S_OK);
    EXPECT_EQ(deepest->ChildCount(), 0u);
    // Deletes the second level, which removes a subtree 99999 keys deep.
    ASSERT_EQ(store->DeleteKey(store->GetRootKey(), L"k\\k"), S_OK);
    ASSERT_EQ(store->LoadText(text), S_OK);
    store->Clear();
    // The first half of the text holds only start tags, so every key is left open, and the load
    // must still succeed.
    ASSERT_EQ(store->LoadText(text.substr(0, text.size() / 2)), S_OK);  // left open
    store.reset();
}

TEST(XmlRobustness, VeryLongNamesAndValues) {
    // The name is 1048576 units long. The value repeats "x&amp;" 262144 times, and the expected
    // decoded text is 524288 units of "x&".
    const std::wstring name(1 << 20, L'n');
    std::wstring written;
    std::wstring expected;
    for (size_t i = 0; i < (1 << 18); ++i) {
        written += L"x&amp;";
        expected += L"x&";
    }
    KXMLRegistry store;
    // The same long name serves as both the element name and the attribute name.
    ASSERT_EQ(store.LoadText(L"<" + name + L" " + name + L"=\"" + written + L"\"/>"), S_OK);
    KRegKey* key = nullptr;
    ASSERT_EQ(store.OpenKey(store.GetRootKey(), name, &key), S_OK);
    const wchar_t* text = store.GetValue(key, name, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, expected);
}

}  // namespace
