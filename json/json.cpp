/*
 * Implements the JSON object model: scalar values, arrays, and objects whose entries are kept
 * sorted by key. Each object writes its JSON text by appending it to a caller's BSTR through
 * AppendTo. Containers hold their children as IJsonBase references and write them through
 * AppendElement, so a child needs only AppendTo to be written, whichever module implements it. Set
 * and Get on a dictionary both search its sorted entries with LowerBound. The free functions at
 * the end create objects, accept std::wstring_view text in place of BSTRs, and produce a whole
 * tree's text from its root with JsonToText.
 */
#include "json/json.h"

#include "util/hresult.h"
#include "util/locale_order.h"

#include <algorithm>
#include <climits>
#include <cwctype>

using Microsoft::WRL::ComPtr;

namespace {

// A text argument: read up to its first NUL, so that a plain wide string is as safe as a BSTR.
std::wstring_view TextArgument(const wchar_t* text) noexcept {
    // A null pointer reads as empty; otherwise the length stops at the first NUL, so a BSTR with
    // an embedded NUL is cut there.
    return text ? std::wstring_view(text) : std::wstring_view();
}

// Replaces *text by a new BSTR holding *text followed by suffix.
HRESULT AppendToBstr(BSTR* text, std::wstring_view suffix) noexcept {
    if (!text)
        return E_POINTER;
    // A null *text counts as an empty string, so appending to a fresh null BSTR just copies
    // suffix.
    const UINT oldLength = *text ? ::SysStringLen(*text) : 0;
    // Lengths whose sum could not be held as a BSTR length are refused before anything is
    // allocated, leaving *text as it was.
    if (suffix.size() > UINT_MAX / 2 - oldLength)
        return E_OUTOFMEMORY;
    // The new buffer is filled before the old string is freed, so on allocation failure the
    // caller's string is untouched.
    BSTR joined = ::SysAllocStringLen(nullptr, oldLength + static_cast<UINT>(suffix.size()));
    if (!joined)
        return E_OUTOFMEMORY;
    std::copy_n(*text ? *text : L"", oldLength, joined);
    std::copy(suffix.begin(), suffix.end(), joined + oldLength);
    if (*text)
        ::SysFreeString(*text);
    *text = joined;
    return S_OK;
}

// Copies exactly the view's length into a new BSTR, which the caller frees.
HRESULT CopyToBstr(std::wstring_view text, BSTR* copy) noexcept {
    *copy = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *copy ? S_OK : E_OUTOFMEMORY;
}

// Appends the text that element writes of itself; any implementation of IJsonBase will do.
HRESULT AppendElement(IJsonBase* element, std::wstring& text) {
    // The element is given a null BSTR, so its AppendTo allocates a string holding only its own
    // text, which is then added to text and freed.
    BSTR elementText = nullptr;
    const HRESULT hr = element->AppendTo(&elementText);
    // text grows only when the call succeeded; on failure any partial BSTR is still freed and the
    // failure is passed back.
    if (SUCCEEDED(hr) && elementText)
        text.append(elementText, ::SysStringLen(elementText));
    if (elementText)
        ::SysFreeString(elementText);
    return hr;
}

}  // namespace

// --- CJsonValue ---------------------------------------------------------------------------

STDMETHODIMP CJsonValue::AppendTo(BSTR* text) {
    return util::GuardHResult([&] {
        // The text is built here and appended in one step, so *text changes only once the whole
        // piece is made. A value never set is not a number, so it writes as two double quotes.
        std::wstring own;
        if (!isNumber_)
            own += L'"';
        if (text_)
            own += *text_;
        if (!isNumber_)
            own += L'"';
        return AppendToBstr(text, own);
    });
}

STDMETHODIMP CJsonValue::SetInt(LONG value) {
    return util::GuardHResult([&] {
        // The number is kept as its decimal text, for example -5 as "-5", and is later written
        // without quotes.
        text_ = std::to_wstring(value);
        isNumber_ = true;
        return S_OK;
    });
}

STDMETHODIMP CJsonValue::SetString(BSTR text) {
    return util::GuardHResult([&] {
        const std::wstring_view source = TextArgument(text);
        // Null or empty text returns before text_ or isNumber_ change, so after SetInt(7) the
        // value still writes 7.
        if (source.empty())
            return S_OK;
        std::wstring copy(source);
        // Nothing is escaped; turning double quotes into single quotes keeps the written string
        // from closing early, so a"b is stored as a'b.
        std::replace(copy.begin(), copy.end(), L'"', L'\'');
        text_ = std::move(copy);
        isNumber_ = false;
        return S_OK;
    });
}

STDMETHODIMP CJsonValue::GetString(BSTR* text) {
    if (!text)
        return E_POINTER;
    *text = nullptr;
    // A value never set yields a null BSTR with S_OK rather than an empty string; a number yields
    // its decimal text.
    if (!text_)
        return S_OK;
    return CopyToBstr(*text_, text);
}

STDMETHODIMP CJsonValue::GetInt(LONG* value) {
    if (!value)
        return E_POINTER;
    // Leading white space and a sign, then digits up to the first other character; a number
    // beyond the 32-bit range is clamped to it.
    const std::wstring_view text = text_ ? std::wstring_view(*text_) : std::wstring_view();
    // For "  -42x": the two spaces are skipped, the minus sets negative, the digits 4 and 2 give
    // 42, and x ends the loop, so the result is -42. Text with no leading digits, or no text at
    // all, gives 0.
    size_t at = 0;
    while (at < text.size() && std::iswspace(text[at]))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-'))
        negative = text[at++] == L'-';
    long long magnitude = 0;
    // The negative limit is 2147483648, so LONG_MIN can be reached; that limit does not fit in
    // LONG, so it is held as long long.
    const long long limit = negative ? -static_cast<long long>(LONG_MIN) : LONG_MAX;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
        // Clamping after each digit keeps magnitude at most limit*10+9, which long long holds; for
        // "99999999999" the value stops rising at 2147483647.
        magnitude = std::min(magnitude * 10 + (text[at] - L'0'), limit);
    }
    *value = static_cast<LONG>(negative ? -magnitude : magnitude);
    return S_OK;
}

// --- CJsonVector --------------------------------------------------------------------------

STDMETHODIMP CJsonVector::AppendTo(BSTR* text) {
    return util::GuardHResult([&] {
        // An empty vector writes []; elements are separated by commas in insertion order.
        std::wstring own = L"[";
        for (size_t i = 0; i < elements_.size(); ++i) {
            if (i > 0)
                own += L',';
            // The first failing element ends the write, and *text is left as it was.
            RETURN_IF_FAILED(AppendElement(elements_[i].Get(), own));
        }
        own += L']';
        return AppendToBstr(text, own);
    });
}

STDMETHODIMP CJsonVector::Add(IJsonBase* element) {
    if (!element)
        return E_INVALIDARG;
    return util::GuardHResult([&] {
        // The ComPtr takes its own reference, so the caller may release its element after Add.
        elements_.emplace_back(element);
        return S_OK;
    });
}

STDMETHODIMP CJsonVector::GetAt(LONG index, IJsonBase** element) {
    if (!element)
        return E_POINTER;
    *element = nullptr;
    // A negative or too-large index returns with *element already set to null.
    if (index < 0 || static_cast<size_t>(index) >= elements_.size())
        return E_INVALIDARG;
    // The interface pointer handed out carries an added reference that the caller must release.
    return elements_[index]->QueryInterface(__uuidof(IJsonBase), reinterpret_cast<void**>(element));
}

STDMETHODIMP CJsonVector::GetCount(LONG* count) {
    if (!count)
        return E_POINTER;
    *count = static_cast<LONG>(elements_.size());
    return S_OK;
}

// --- CJsonDic -----------------------------------------------------------------------------

std::vector<CJsonDic::Entry>::iterator CJsonDic::LowerBound(std::wstring_view key) {
    // Entries are kept in ascending order of CompareInUserLocale, so a binary search finds where
    // key belongs.
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const Entry& entry, std::wstring_view wanted) {
                                return util::CompareInUserLocale(entry.key, wanted) < 0;
                            });
}

STDMETHODIMP CJsonDic::AppendTo(BSTR* text) {
    return util::GuardHResult([&] {
        // Keys are written between double quotes exactly as stored, with no escaping, followed by
        // a colon and the value's own text.
        std::wstring own = L"{";
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (i > 0)
                own += L',';
            own += L'"';
            own += entries_[i].key;
            own += L"\":";
            RETURN_IF_FAILED(AppendElement(entries_[i].value.Get(), own));
        }
        own += L'}';
        return AppendToBstr(text, own);
    });
}

STDMETHODIMP CJsonDic::Set(BSTR key, IJsonBase* value) {
    if (!value)
        return E_INVALIDARG;
    return util::GuardHResult([&] {
        const std::wstring_view wanted = TextArgument(key);
        const auto at = LowerBound(wanted);
        // Exact text is compared at the found position; on a match the earlier value stays and
        // S_OK is still returned.
        if (at != entries_.end() && at->key == wanted)
            return S_OK;  // the first value stays
        // Inserting at the lower bound keeps entries sorted, and the ComPtr takes a reference on
        // value.
        entries_.insert(at, Entry{std::wstring(wanted), value});
        return S_OK;
    });
}

STDMETHODIMP CJsonDic::GetAt(LONG index, BSTR* key, IJsonBase** value) {
    if (!key || !value)
        return E_POINTER;
    *key = nullptr;
    *value = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= entries_.size())
        return E_INVALIDARG;
    const Entry& entry = entries_[index];
    // If copying the key fails, both out pointers remain null.
    RETURN_IF_FAILED(CopyToBstr(entry.key, key));
    const HRESULT hr =
        entry.value->QueryInterface(__uuidof(IJsonBase), reinterpret_cast<void**>(value));
    // On failure the key just copied is freed, so the caller receives neither output and has
    // nothing to free.
    if (FAILED(hr)) {
        ::SysFreeString(*key);
        *key = nullptr;
    }
    return hr;
}

STDMETHODIMP CJsonDic::Get(BSTR key, IJsonBase** value) {
    if (!value)
        return E_POINTER;
    const std::wstring_view wanted = TextArgument(key);
    const auto at = LowerBound(wanted);
    // A missing key returns without writing *value.
    if (at == entries_.end() || at->key != wanted)
        return E_INVALIDARG;
    *value = at->value.Get();
    (*value)->AddRef();
    return S_OK;
}

STDMETHODIMP CJsonDic::GetCount(LONG* count) {
    if (!count)
        return E_POINTER;
    *count = static_cast<LONG>(entries_.size());
    return S_OK;
}

// --- creation and conveniences ------------------------------------------------------------

namespace {

template <typename Class, typename Interface>
HRESULT CreateObject(Interface** object) {
    if (!object)
        return E_POINTER;
    *object = util::ComObjectFactory<Class>::Create();
    return *object ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT CreateJsonValue(IJsonValue** value) {
    return CreateObject<CJsonValue>(value);
}
HRESULT CreateJsonVector(IJsonVector** vector) {
    return CreateObject<CJsonVector>(vector);
}
HRESULT CreateJsonDic(IJsonDic** dic) {
    return CreateObject<CJsonDic>(dic);
}

HRESULT CreateJsonString(std::wstring_view text, IJsonValue** value) {
    if (!value)
        return E_POINTER;
    *value = nullptr;
    return util::GuardHResult([&] {
        ComPtr<IJsonValue> created;
        RETURN_IF_FAILED(CreateJsonValue(&created));
        // A view need not end in NUL, so it is copied. SetString reads only up to the first NUL,
        // so empty text leaves the value unset, and it then writes as two double quotes.
        const std::wstring copy(text);  // NUL-terminated for SetString
        RETURN_IF_FAILED(created->SetString(const_cast<BSTR>(copy.c_str())));
        *value = created.Detach();
        return S_OK;
    });
}

HRESULT CreateJsonInt(LONG number, IJsonValue** value) {
    if (!value)
        return E_POINTER;
    *value = nullptr;
    ComPtr<IJsonValue> created;
    RETURN_IF_FAILED(CreateJsonValue(&created));
    // On failure in either step, *value stays null and created releases the new object.
    RETURN_IF_FAILED(created->SetInt(number));
    *value = created.Detach();
    return S_OK;
}

HRESULT JsonDicSet(IJsonDic* dic, std::wstring_view key, IJsonBase* value) {
    if (!dic)
        return E_POINTER;
    return util::GuardHResult([&] {
        // Copied for the same reason as in CreateJsonString: Set reads its key up to the first
        // NUL.
        const std::wstring copy(key);
        return dic->Set(const_cast<BSTR>(copy.c_str()), value);
    });
}

HRESULT JsonToText(IJsonBase* root, std::wstring& text) {
    if (!root)
        return E_POINTER;
    return util::GuardHResult([&] {
        std::wstring written;
        RETURN_IF_FAILED(AppendElement(root, written));
        // text is replaced only after the whole tree has been written, so on failure the caller's
        // string is unchanged.
        text = std::move(written);
        return S_OK;
    });
}
