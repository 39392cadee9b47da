/*
 * Builds the KRegistry tree from XML, with the registry acting as its own SAX accepter. Load reads
 * and decodes the file bytes. LoadText runs ParseMiniXml with the address of currentKey_ as the
 * context. The event handlers then move that current-key pointer down on each start tag and up on
 * each end tag, and add values for attributes. closed_ is set by LoadText and by the handlers, and
 * stops elements from being taken once the top level has ended. Save writes nothing and only
 * reports whether the tree was modified.
 */
#include "util/xmlregistry.h"

#include "util/hresult.h"
#include "util/strconv.h"
#include "util/unique_handle.h"

#include <climits>
#include <cstring>
#include <vector>

KXMLRegistry::~KXMLRegistry() {
    Save();
}

HRESULT KXMLRegistry::Save() {
    return IsModified() ? E_FAIL : S_FALSE;
}

HRESULT KXMLRegistry::Load(const std::wstring& path, bool keep) {
    util::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return E_FAIL;
    LARGE_INTEGER size{};
    // The converter takes an int length, which also bounds what is worth reading.
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > INT_MAX)
        return E_FAIL;
    const HRESULT result = util::GuardHResult([&] {
        std::vector<char> bytes(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        if (!::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read,
                        nullptr) ||
            read == 0)
            return E_FAIL;
        // Only the bytes before the first NUL are text. For example, the 9 bytes "<a/>\0<b/>" give
        // a 4-byte view, so b is never parsed.
        std::string_view bytesRead(bytes.data(), ::strnlen(bytes.data(), read));
        // A file that starts with the UTF-8 byte-order mark (as some editors write it) is
        // UTF-8 text; without the mark it is in the ANSI code page.
        constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
        const bool utf8 = bytesRead.substr(0, kUtf8Mark.size()) == kUtf8Mark;
        if (utf8)
            bytesRead.remove_prefix(kUtf8Mark.size());
        const std::wstring text = utf8 ? util::Utf8ToWide(bytesRead) : util::AnsiToWide(bytesRead);
        // Frees the raw bytes before parsing, so only the decoded copy stays alive while the tree
        // is built.
        bytes = {};
        return LoadText(text);
    });
    // keep_ changes only after a successful load, so a failed load leaves the earlier Keep() value
    // in place.
    if (SUCCEEDED(result))
        keep_ = keep;
    return result;
}

HRESULT KXMLRegistry::LoadText(std::wstring_view text) {
    // Resets the parse state, so that a closed_ flag left by the previous load does not block this
    // one.
    currentKey_ = nullptr;
    closed_ = false;
    const HRESULT result = ParseMiniXml(text.data(), text.size(), this, &currentKey_);
    // A failed parse leaves no partial tree, while a lexical stop that still returns success keeps
    // the keys already read.
    if (FAILED(result))
        Clear();
    // The slot points into the tree only while the parse is running.
    currentKey_ = nullptr;
    return result;
}

HRESULT KXMLRegistry::StartDocument(void* context) {
    if (context == nullptr)
        return E_INVALIDARG;  // the events need the current-key slot
    return util::GuardHResult([&] {
        *static_cast<KRegKey**>(context) = ResetRoot();
        return S_OK;
    });
}

HRESULT KXMLRegistry::EndDocument(void*) {
    return S_OK;
}

HRESULT KXMLRegistry::StartElement(void* context, const wchar_t* name) {
    if (context == nullptr)
        return E_INVALIDARG;
    KRegKey*& current = *static_cast<KRegKey**>(context);
    if (closed_)
        return S_OK;
    // current is null once EndElement has moved up from the top key. In "<a/></x><b/>" the end of
    // x leaves it null, so b and everything after it is skipped.
    if (current == nullptr) {
        closed_ = true;  // an element after the top level ended
        return S_OK;
    }
    // A registry element directly under the root adds no key. Its end tag then moves current above
    // the root, which closes the document.
    if (current == GetRootKey() && NamesMatch(name, L"registry"))
        return S_OK;
    return util::GuardHResult([&] {
        // The new key becomes current, so the attributes and children that follow land under it.
        current = AppendChildKey(current, name);
        return current != nullptr ? S_OK : E_FAIL;
    });
}

HRESULT KXMLRegistry::EndElement(void* context, const wchar_t*) {
    if (context == nullptr)
        return E_INVALIDARG;
    KRegKey*& current = *static_cast<KRegKey**>(context);
    // After the top level closes, end tags no longer move the current key.
    if (!closed_ && current != nullptr)
        current = current->Parent();
    return S_OK;
}

HRESULT KXMLRegistry::Attribute(void* context, const wchar_t* name, const wchar_t* value) {
    if (context == nullptr)
        return E_INVALIDARG;
    KRegKey* current = *static_cast<KRegKey**>(context);
    if (closed_ || current == nullptr)
        return S_OK;
    return util::GuardHResult([&] {
        // An id attribute renames the current key instead of adding a value. For example, <module
        // id="module4"> is later reached as module4.
        if (NamesMatch(name, L"id")) {
            RenameKeyTo(current, value);
        } else {
            AppendValue(current, name, value);
        }
        return S_OK;
    });
}

// Text between tags is dropped; only attributes carry values.
HRESULT KXMLRegistry::Characters(void*, const wchar_t*) {
    return S_OK;
}
