// A small event-driven XML reader for a narrow subset of XML: elements, attributes with
// double-quoted values, character data, processing instructions (skipped) and the entity
// references amp, lt, gt and quot. One pass over the text, one character at a time.
#pragma once

#include <windows.h>

#include <cstddef>

// Receives the events of one parse. Every operation gets the context pointer handed to
// ParseMiniXml; strings are valid only during the call. A negative result stops the parse.
class IKMiniSaxAccepter {
  public:
    virtual HRESULT StartDocument(void* context) = 0;
    virtual HRESULT EndDocument(void* context) = 0;
    virtual HRESULT StartElement(void* context, const wchar_t* name) = 0;
    virtual HRESULT EndElement(void* context, const wchar_t* name) = 0;
    virtual HRESULT Attribute(void* context, const wchar_t* name, const wchar_t* value) = 0;
    virtual HRESULT Characters(void* context, const wchar_t* text) = 0;

  protected:
    ~IKMiniSaxAccepter() = default;
};

// The reader's states; a state's value is also the lexical error raised in it.
enum LexicalState {
    LS_CONTENT = 1,
    LS_TAG_OPEN = 2,
    LS_PI = 3,
    LS_PI_END = 4,
    LS_ELEMENT_NAME = 5,
    LS_IN_TAG = 6,
    LS_EMPTY_END = 7,
    LS_END_TAG_OPEN = 8,
    LS_END_TAG_NAME = 9,
    LS_END_TAG_CLOSE = 10,
    LS_ATTR_NAME = 11,
    LS_AFTER_ATTR_NAME = 12,
    LS_BEFORE_ATTR_VALUE = 13,
    LS_ATTR_VALUE = 14,
    LS_TEXT = 15,
    LS_ENTITY = 16,
    LS_CALLBACK_FAILED = 17,  // not a state: an accepter operation failed
};

// Why a parse stopped early: the lexical error number (0 when the text was read to its end)
// and the offset of the character that raised it (the text length for an incomplete end).
struct MiniXmlStop {
    int error = 0;
    size_t offset = 0;
};

// Reads at most length code units of text, stopping early at a NUL. Returns S_OK when the
// text was read to its end and EndDocument succeeded, and also when a lexical error stopped
// the reading (EndDocument is then not called); E_ABORT when an accepter operation failed;
// E_FAIL for any other failure; E_INVALIDARG without an accepter. A null text reads as empty.
HRESULT ParseMiniXml(const wchar_t* text, size_t length, IKMiniSaxAccepter* accepter, void* context,
                     MiniXmlStop* stop = nullptr);
