/*
 * Tests the JSON model through its interfaces: scalars written and read back, arrays holding an
 * element implemented outside the core, key ordering and first-value-wins in dictionaries, and the
 * results for bad arguments. Helpers build values with CreateJsonString and CreateJsonInt and
 * write trees with JsonToText, recording a failure without ending the test. ForeignElement
 * implements only IJsonBase and writes itself with its own AppendTo, so containers must handle it
 * through that interface alone. The scalar cases form a table run in one loop, with SCOPED_TRACE
 * naming the failing row.
 */
#include "json/json.h"

#include "util/unique_bstr.h"

#include <gtest/gtest.h>

#include <climits>

using Microsoft::WRL::ComPtr;

namespace {

BSTR Text(const wchar_t* text) {
    // A plain wide literal can be passed where a BSTR is expected because the receivers read text
    // up to its first NUL, not by BSTR length.
    return const_cast<BSTR>(text);
}

std::wstring Written(IJsonBase* root) {
    std::wstring text;
    // EXPECT is used rather than ASSERT because ASSERT cannot be used in a function returning a
    // value; a failed write then yields an empty string.
    EXPECT_EQ(JsonToText(root, text), S_OK);
    return text;
}

ComPtr<IJsonValue> StringValue(const wchar_t* text) {
    ComPtr<IJsonValue> value;
    EXPECT_EQ(CreateJsonString(text, &value), S_OK);
    return value;
}

ComPtr<IJsonValue> IntValue(LONG number) {
    ComPtr<IJsonValue> value;
    EXPECT_EQ(CreateJsonInt(number, &value), S_OK);
    return value;
}

// An element implemented elsewhere (as a local module would), known only through IJsonBase.
class ForeignElement final
    : public util::ComObject<ForeignElement, util::SingleThreaded, IJsonBase> {
  public:
    STDMETHODIMP AppendTo(BSTR* text) override {
        // Keeps the earlier text in front of its own, as the interface requires; when called by a
        // container, *text is null and the length is 0.
        const UINT length = *text ? ::SysStringLen(*text) : 0;
        std::wstring joined(*text ? *text : L"", length);
        joined += L"<foreign>";
        BSTR replaced = ::SysAllocStringLen(joined.data(), static_cast<UINT>(joined.size()));
        if (!replaced)
            return E_OUTOFMEMORY;
        ::SysFreeString(*text);
        *text = replaced;
        return S_OK;
    }
};

struct ValueCase {
    const char* name;
    // fill sets the value up, written is the expected JSON text, and asInt is what GetInt must
    // return for that value.
    void (*fill)(IJsonValue*);
    const wchar_t* written;
    LONG asInt;
};

TEST(JsonValue, WritesAndReadsBack) {
    // Each row starts from a fresh value. The rows that set text after a number show that only
    // non-empty text replaces it. The last rows trace GetInt's parsing: 12abc stops at the letter,
    // "  -42x" skips the blanks and keeps the sign, and 99999999999 is clamped to LONG_MAX.
    const ValueCase cases[] = {
        {"never set", [](IJsonValue*) {}, L"\"\"", 0},
        {"zero", [](IJsonValue* v) { v->SetInt(0); }, L"0", 0},
        {"negative", [](IJsonValue* v) { v->SetInt(-5); }, L"-5", -5},
        {"minimum", [](IJsonValue* v) { v->SetInt(LONG_MIN); }, L"-2147483648", LONG_MIN},
        {"maximum", [](IJsonValue* v) { v->SetInt(LONG_MAX); }, L"2147483647", LONG_MAX},
        {"empty string keeps number",
         [](IJsonValue* v) {
             v->SetInt(7);
             v->SetString(Text(L""));
         },
         L"7", 7},
        {"null string keeps number",
         [](IJsonValue* v) {
             v->SetInt(7);
             v->SetString(nullptr);
         },
         L"7", 7},
        {"string replaces number",
         [](IJsonValue* v) {
             v->SetInt(7);
             v->SetString(Text(L"x"));
         },
         L"\"x\"", 0},
        {"double quote becomes single", [](IJsonValue* v) { v->SetString(Text(L"a\"b")); },
         L"\"a'b\"", 0},
        {"nothing escaped", [](IJsonValue* v) { v->SetString(Text(L"c:\\\t\x7a0b")); },
         L"\"c:\\\t\x7a0b\"", 0},
        {"digits then letters", [](IJsonValue* v) { v->SetString(Text(L"12abc")); }, L"\"12abc\"",
         12},
        {"blank and sign", [](IJsonValue* v) { v->SetString(Text(L"  -42x")); }, L"\"  -42x\"",
         -42},
        {"beyond the range", [](IJsonValue* v) { v->SetString(Text(L"99999999999")); },
         L"\"99999999999\"", LONG_MAX},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IJsonValue> value;
        ASSERT_EQ(CreateJsonValue(&value), S_OK);
        c.fill(value.Get());
        EXPECT_EQ(Written(value.Get()), c.written);
        // Starting at -1 shows that GetInt really wrote a result, since several rows expect 0.
        LONG number = -1;
        EXPECT_EQ(value->GetInt(&number), S_OK);
        EXPECT_EQ(number, c.asInt);
    }
}

TEST(JsonValue, GetStringCopiesTextOrGivesNull) {
    ComPtr<IJsonValue> value;
    ASSERT_EQ(CreateJsonValue(&value), S_OK);
    util::UniqueBstr text;
    // A value never set gives back a null BSTR, not an empty one.
    EXPECT_EQ(value->GetString(text.put()), S_OK);
    EXPECT_FALSE(text.valid());

    // The double quotes become single quotes when set, so GetString returns the changed text.
    value->SetString(Text(L"say \"hi\""));
    EXPECT_EQ(value->GetString(text.put()), S_OK);
    EXPECT_EQ(text.view(), L"say 'hi'");
}

TEST(JsonValue, AppendsToExistingText) {
    BSTR text = ::SysAllocString(L"prefix:");
    ASSERT_NE(text, nullptr);
    // The existing text stays in front, and the number is appended without quotes.
    EXPECT_EQ(IntValue(3)->AppendTo(&text), S_OK);
    EXPECT_EQ(std::wstring(text, ::SysStringLen(text)), L"prefix:3");
    ::SysFreeString(text);
    // A null pointer to the BSTR, as opposed to a pointer to a null BSTR, is refused.
    EXPECT_EQ(IntValue(3)->AppendTo(nullptr), E_POINTER);
}

TEST(JsonVector, WritesElementsInOrderIncludingForeignOnes) {
    ComPtr<IJsonVector> vector;
    ASSERT_EQ(CreateJsonVector(&vector), S_OK);
    // Even an empty vector writes its brackets.
    EXPECT_EQ(Written(vector.Get()), L"[]");

    ComPtr<IJsonBase> foreign;
    foreign = util::Adopt(util::ComObjectFactory<ForeignElement>::Create());
    // The temporary from IntValue is released at the end of the statement, but the vector's own
    // reference keeps the value alive for the writes below.
    ASSERT_EQ(vector->Add(IntValue(1).Get()), S_OK);
    ASSERT_EQ(vector->Add(foreign.Get()), S_OK);
    ASSERT_EQ(vector->Add(StringValue(L"z").Get()), S_OK);
    // The foreign text appears exactly as ForeignElement wrote it, without quotes, between the
    // core's own elements.
    EXPECT_EQ(Written(vector.Get()), L"[1,<foreign>,\"z\"]");

    LONG count = 0;
    EXPECT_EQ(vector->GetCount(&count), S_OK);
    EXPECT_EQ(count, 3);
    ComPtr<IJsonBase> second;
    EXPECT_EQ(vector->GetAt(1, &second), S_OK);
    // GetAt gives back the very object that was added, not a copy.
    EXPECT_EQ(second.Get(), foreign.Get());
}

TEST(JsonVector, RefusesBadIndexAndNullElement) {
    ComPtr<IJsonVector> vector;
    ASSERT_EQ(CreateJsonVector(&vector), S_OK);
    ASSERT_EQ(vector->Add(IntValue(1).Get()), S_OK);
    EXPECT_EQ(vector->Add(nullptr), E_INVALIDARG);
    // 1 is one past the last element, and LONG_MAX lies far beyond the size.
    for (LONG index : {-1L, 1L, LONG_MAX}) {
        ComPtr<IJsonBase> element;
        EXPECT_EQ(vector->GetAt(index, &element), E_INVALIDARG) << index;
        // Even on failure, the out pointer is set to null.
        EXPECT_EQ(element.Get(), nullptr);
    }
    // The refused null Add left the vector unchanged.
    EXPECT_EQ(Written(vector.Get()), L"[1]");
}

TEST(JsonDic, OrdersKeysByUserLocaleAndKeepsFirstValue) {
    ComPtr<IJsonDic> dic;
    ASSERT_EQ(CreateJsonDic(&dic), S_OK);
    EXPECT_EQ(Written(dic.Get()), L"{}");
    ASSERT_EQ(JsonDicSet(dic.Get(), L"b", IntValue(2).Get()), S_OK);
    ASSERT_EQ(JsonDicSet(dic.Get(), L"a", IntValue(1).Get()), S_OK);
    ASSERT_EQ(JsonDicSet(dic.Get(), L"B", IntValue(3).Get()), S_OK);
    EXPECT_EQ(JsonDicSet(dic.Get(), L"a", IntValue(9).Get()), S_OK);  // first value wins
    // The test expects the keys in the order a, b, B whatever the insertion order, and the second
    // Set of a keeps its first value, 1.
    EXPECT_EQ(Written(dic.Get()), L"{\"a\":1,\"b\":2,\"B\":3}");

    LONG count = 0;
    EXPECT_EQ(dic->GetCount(&count), S_OK);
    EXPECT_EQ(count, 3);
    util::UniqueBstr key;
    ComPtr<IJsonBase> value;
    // Index 2 is the last entry in sorted order: B, with value 3.
    EXPECT_EQ(dic->GetAt(2, key.put(), &value), S_OK);
    EXPECT_EQ(key.view(), L"B");
    EXPECT_EQ(Written(value.Get()), L"3");
}

TEST(JsonDic, KeysThatTheLocaleRanksEqualStayDistinct) {
    // The locale ignores a soft hyphen, but these are two different keys, each found again.
    const wchar_t* const keys[] = {
        L"a\x00ad"
        L"b",
        L"ab",
        L"a\x00ad\x00ad"
        L"b"};
    ComPtr<IJsonDic> dic;
    ASSERT_EQ(CreateJsonDic(&dic), S_OK);
    for (LONG i = 0; i < 3; ++i)
        ASSERT_EQ(JsonDicSet(dic.Get(), keys[i], IntValue(i).Get()), S_OK);
    LONG count = 0;
    EXPECT_EQ(dic->GetCount(&count), S_OK);
    EXPECT_EQ(count, 3);
    for (LONG i = 0; i < 3; ++i) {
        ComPtr<IJsonBase> value;
        ASSERT_EQ(dic->Get(Text(keys[i]), &value), S_OK) << i;
        EXPECT_EQ(Written(value.Get()), std::to_wstring(i));
    }
}

TEST(JsonDic, MissingKeyBadIndexAndNullValue) {
    ComPtr<IJsonDic> dic;
    ASSERT_EQ(CreateJsonDic(&dic), S_OK);
    ASSERT_EQ(JsonDicSet(dic.Get(), L"key", IntValue(1).Get()), S_OK);
    // A null value is refused before any entry is added, as the final write shows.
    EXPECT_EQ(JsonDicSet(dic.Get(), L"other", nullptr), E_INVALIDARG);

    // 0x1 is only a marker and is never dereferenced: a failed Get must leave the out pointer as
    // it was.
    IJsonBase* untouched = reinterpret_cast<IJsonBase*>(0x1);
    // Keys are compared with case, so KEY does not find key.
    EXPECT_EQ(dic->Get(Text(L"KEY"), &untouched), E_INVALIDARG);
    EXPECT_EQ(untouched, reinterpret_cast<IJsonBase*>(0x1));

    util::UniqueBstr key;
    ComPtr<IJsonBase> value;
    // With one entry, index 1 is out of range, and the key output stays null.
    EXPECT_EQ(dic->GetAt(1, key.put(), &value), E_INVALIDARG);
    EXPECT_FALSE(key.valid());
    EXPECT_EQ(Written(dic.Get()), L"{\"key\":1}");
}

TEST(Json, NestedTreeWritesWithoutSpaces) {
    ComPtr<IJsonDic> entry;
    ASSERT_EQ(CreateJsonDic(&entry), S_OK);
    ASSERT_EQ(JsonDicSet(entry.Get(), L"vitalis", StringValue(L"StartCalculateScore").Get()), S_OK);
    ComPtr<IJsonVector> list;
    ASSERT_EQ(CreateJsonVector(&list), S_OK);
    ASSERT_EQ(list->Add(entry.Get()), S_OK);
    // Nested containers write through each other's AppendTo, with no white space between the
    // parts.
    EXPECT_EQ(Written(list.Get()), L"[{\"vitalis\":\"StartCalculateScore\"}]");

    // Every interface of an object answers on the same pointer.
    ComPtr<IUnknown> unknown;
    ComPtr<IJsonBase> base;
    ComPtr<IJsonDic> again;
    ASSERT_EQ(entry.As(&unknown), S_OK);
    ASSERT_EQ(entry.As(&base), S_OK);
    ASSERT_EQ(base.As(&again), S_OK);
    // Going from IJsonBase back to IJsonDic returns the same object pointer.
    EXPECT_EQ(again.Get(), entry.Get());
    ComPtr<IJsonVector> wrong;
    // A dictionary does not answer for the vector interface.
    EXPECT_EQ(entry.As(&wrong), E_NOINTERFACE);
}

}  // namespace
