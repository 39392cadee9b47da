/*
 * Tests KXMLRegistry::Load on files written to the temporary directory. The fixture writes the
 * given bytes to a per-process file, loads it into one store, and reads values back through
 * OpenKey and GetValue. A missing key or value shows up as a marker string in the failure output.
 * The cases cover how elements map to keys, the shapes a document can take, the cut at a NUL byte,
 * failed loads leaving the store as it was, the ANSI and UTF-8 decodings, reloading, and parsing
 * without a context slot.
 */
#include "util/xmlregistry.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

class XmlRegistryFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t dir[MAX_PATH];
        ASSERT_GT(::GetTempPathW(MAX_PATH, dir), 0u);
        // The process id in the name keeps test processes running in parallel from sharing one
        // file.
        path_ = std::wstring(dir) + L"xmlregistry_test_" +
                std::to_wstring(::GetCurrentProcessId()) + L".xml";
    }
    void TearDown() override { ::DeleteFileW(path_.c_str()); }

    // CREATE_ALWAYS truncates, so each Write replaces the earlier content; an empty string leaves
    // a zero-byte file.
    const std::wstring& Write(const std::string& bytes) {
        HANDLE file = ::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        ::CloseHandle(file);
        return path_;
    }
    // Returns "(no key)" or "(no value)" instead of failing, so one comparison shows which part
    // was missing.
    std::wstring Value(const std::wstring& keyPath, const wchar_t* name) {
        KRegKey* key = nullptr;
        if (FAILED(store.OpenKey(store.GetRootKey(), keyPath, &key)))
            return L"(no key)";
        const wchar_t* text = store.GetValue(key, name, nullptr);
        return text != nullptr ? text : L"(no value)";
    }

    std::wstring path_;
    KXMLRegistry store;
};

TEST_F(XmlRegistryFileTest, ElementsBecomeKeysAndAttributesValues) {
    ASSERT_EQ(store.Load(Write("<?xml version=\"1.0\"?>\n<registry>\n"
                               "  <info sign=\"s\"><modulelist>\n"
                               "    <module3 name=\"core\"/>\n"
                               "    <module id=\"module4\" name=\"web\"/>\n"
                               "  </modulelist></info>\n"
                               "</registry>\n"),
                         true),
              S_OK);
    // The attribute was written as sign; this lookup expects GetValue to find it under SIGN.
    EXPECT_EQ(Value(L"info", L"SIGN"), L"s");
    EXPECT_EQ(Value(L"info\\modulelist\\module3", L"name"), L"core");
    EXPECT_EQ(Value(L"info\\modulelist\\module4", L"name"), L"web");
    // Only info sits under the root; the registry wrapper added no key of its own.
    EXPECT_EQ(store.GetRootKey()->ChildCount(), 1u);  // the wrapper is not a key
    EXPECT_TRUE(store.Keep());
    EXPECT_EQ(store.Save(), S_FALSE);  // loading does not count as a change
}

TEST_F(XmlRegistryFileTest, DocumentShapes) {
    struct Case {
        const char* bytes;
        const wchar_t* keyPath;
        const wchar_t* expected;  // value "v" of keyPath
        size_t rootChildren;
    };
    // The same store is loaded again for each case, and every load starts from a fresh root. In
    // the truncated case, b still becomes a key, left open.
    for (const Case& c : {
             Case{"<registry/>", L"a", L"(no key)", 0},
             Case{"<top><a v=\"1\"/></top>", L"top\\a", L"1", 1},
             Case{"<registry><a v=\"1\"/><b v=\"2\"", L"a", L"1", 2},  // truncated
             Case{"<registry><a v=\"1\"/><!-- no --><b/></registry>", L"a", L"1", 1},
             // Nothing follows the wrapper's end tag into the tree.
             Case{"<registry><a v=\"1\"/></registry><b v=\"2\"/><c/>", L"a", L"1", 1},
             Case{"<a v=\"1\"/></x></y><b/>", L"a", L"1", 1},
         }) {
        ASSERT_EQ(store.Load(Write(c.bytes), false), S_OK) << c.bytes;
        ASSERT_NE(store.GetRootKey(), nullptr);
        EXPECT_EQ(Value(c.keyPath, L"v"), c.expected) << c.bytes;
        EXPECT_EQ(store.GetRootKey()->ChildCount(), c.rootChildren) << c.bytes;
    }
}

TEST_F(XmlRegistryFileTest, BytesAfterNulAreIgnored) {
    // The 15 bytes hold a NUL at index 10, so only the 10 bytes before it are parsed and b never
    // appears.
    const std::string bytes("<a v=\"1\"/>\0<b/>", 15);
    ASSERT_EQ(store.Load(Write(bytes), false), S_OK);
    EXPECT_EQ(store.GetRootKey()->ChildCount(), 1u);
}

TEST_F(XmlRegistryFileTest, UnreadableFilesLeaveStoreUnchanged) {
    ASSERT_EQ(store.Load(Write("<a v=\"1\"/>"), true), S_OK);
    // Each failing load returns E_FAIL before touching the tree, so the earlier key a and Keep()
    // set to true remain.
    EXPECT_EQ(store.Load(Write(""), false), E_FAIL);
    EXPECT_EQ(store.Load(path_ + L".missing", false), E_FAIL);
    EXPECT_EQ(store.Load(L"", false), E_FAIL);
    EXPECT_EQ(Value(L"a", L"v"), L"1");
    EXPECT_TRUE(store.Keep());
}

TEST_F(XmlRegistryFileTest, ConvertsFromAnsiCodePage) {
    // Byte 0xE9 decodes to é only in code page 1252, so other systems skip this case.
    if (::GetACP() != 1252)
        GTEST_SKIP() << "needs code page 1252";
    ASSERT_EQ(store.Load(Write("<a v=\"caf\xe9\"/>"), false), S_OK);
    EXPECT_EQ(Value(L"a", L"v"), L"caf\u00e9");
}

// An editor that saves the manifest as UTF-8 may put the byte-order mark first.
TEST_F(XmlRegistryFileTest, UtfEightByteOrderMarkIsSkippedAndTheTextReadAsUtfEight) {
    // The bytes C3 A9 decode to é only because the byte-order mark switches the load to UTF-8.
    ASSERT_EQ(store.Load(Write("\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<registry>"
                               "<info sign=\"s\" date=\"2026.12.01\" version=\"7\">"
                               "<domainlist><domain1 name=\"caf\xC3\xA9.test\"/></domainlist>"
                               "</info></registry>"),
                         false),
              S_OK);
    EXPECT_EQ(Value(L"info", L"version"), L"7");
    EXPECT_EQ(Value(L"info\\domainlist\\domain1", L"name"), L"caf\u00e9.test");
}

TEST_F(XmlRegistryFileTest, NewLoadStartsFromEmptyTree) {
    ASSERT_EQ(store.Load(Write("<a/>"), false), S_OK);
    KRegKey* key = nullptr;
    // A key added after loading is discarded by the next load, and Save reports no modification
    // afterwards.
    store.CreateKey(store.GetRootKey(), L"extra", &key);
    ASSERT_EQ(store.Load(Write("<b/>"), false), S_OK);
    EXPECT_EQ(store.GetRootKey()->ChildCount(), 1u);
    EXPECT_EQ(store.EnumKey(store.GetRootKey(), 0, nullptr), std::wstring(L"b"));
    EXPECT_EQ(store.Save(), S_FALSE);
}

TEST(XmlRegistryAccepter, RefusesParseWithoutCurrentKeySlot) {
    KXMLRegistry store;
    // With a null context StartDocument refuses the parse. The parser reports E_ABORT, and no root
    // is created.
    EXPECT_EQ(ParseMiniXml(L"<a/>", 4, &store, nullptr), E_ABORT);
    EXPECT_EQ(store.GetRootKey(), nullptr);
}

}  // namespace
