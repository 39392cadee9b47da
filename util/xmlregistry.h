// A KRegistry filled from an XML file: elements become keys (named by their tag, or by an
// "id" attribute), attributes become values, and a top element "registry" is transparent.
// Nothing is ever written back to disk.
#pragma once

#include "util/minixmlparser.h"
#include "util/registry.h"

#include <string>
#include <string_view>

class KXMLRegistry : public KRegistry, public IKMiniSaxAccepter {
  public:
    KXMLRegistry() = default;
    ~KXMLRegistry() override;

    // Writes nothing: E_FAIL when the tree was changed in memory, S_FALSE otherwise.
    virtual HRESULT Save();

    // Reads the file (ANSI code page, or UTF-8 after a UTF-8 byte-order mark, up to the first
    // NUL byte) into a new tree. E_FAIL for a
    // missing, empty or unreadable file (the store is then unchanged). A lexical error keeps
    // what was read before it and gives S_OK; a failed parse clears the store.
    HRESULT Load(const std::wstring& path, bool keep);
    // The parsing half of Load, for text already in memory.
    HRESULT LoadText(std::wstring_view text);
    bool Keep() const { return keep_; }

    // IKMiniSaxAccepter: the context is the current-key slot of the load.
    HRESULT StartDocument(void* context) override;
    HRESULT EndDocument(void* context) override;
    HRESULT StartElement(void* context, const wchar_t* name) override;
    HRESULT EndElement(void* context, const wchar_t* name) override;
    HRESULT Attribute(void* context, const wchar_t* name, const wchar_t* value) override;
    HRESULT Characters(void* context, const wchar_t* text) override;

  private:
    KRegKey* currentKey_ = nullptr;
    // Set once the top level has been closed: later elements have nowhere to go, so the
    // rest of the document is not taken.
    bool closed_ = false;
    bool keep_ = false;
};
