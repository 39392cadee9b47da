/*
 * Reads a narrow XML subset as a character-at-a-time state machine that reports each element,
 * attribute and piece of text to an accepter the moment its closing character is seen.
 * MiniXmlLexer keeps the state and one shared buffer that holds, in turn, a name, text, an
 * attribute value or an entity name; Feed moves between states and returns a nonzero code naming
 * the state in which a character was rejected. Parse sends StartDocument, feeds characters until
 * the length, a NUL or an error, checks that the text ended between constructs and then sends
 * EndDocument. ParseMiniXml adds the accepter check and turns exceptions into E_FAIL.
 */
#include "util/minixmlparser.h"

#include <new>
#include <string>
#include <utility>

namespace {

bool IsBlank(wchar_t c) {
    return c == L'\t' || c == L'\n' || c == L'\r' || c == L' ';
}
bool IsNameStart(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_';
}
bool IsNameChar(wchar_t c) {
    return IsNameStart(c) || (c >= L'0' && c <= L'9') || c == L'-';
}

// Working record of one parse.
class MiniXmlLexer {
  public:
    MiniXmlLexer(IKMiniSaxAccepter* accepter, void* context)
        : accepter_(accepter), context_(context) {}

    HRESULT Begin() { return accepter_->StartDocument(context_); }

    // Feeds one character; returns 0 or the error that stops the reading.
    int Feed(wchar_t c) {
        // Each case either consumes the character, returning 0 possibly after a state change, or
        // rejects it by returning its own state's value as the error; for example '!' after '<'
        // gives LS_TAG_OPEN.
        switch (state_) {
            case LS_CONTENT:
                if (c == L'<')
                    return Go(LS_TAG_OPEN);
                // Blanks between constructs are dropped, so text keeps no leading blanks: "<a>\t x
                // y  </a>" reports "x y  ".
                if (IsBlank(c))
                    return 0;
                if (c == L'&') {
                    // The buffer may still hold the last name read, so it is cleared; BeginEntity
                    // then saves it as the empty text that precedes the entity.
                    buffer_.clear();
                    return BeginEntity(LS_TEXT);
                }
                if (c == L'>')
                    return LS_CONTENT;
                return Take(c, LS_TEXT);
            case LS_TAG_OPEN:
                if (c == L'?')
                    return Go(LS_PI);
                if (IsNameStart(c))
                    return Take(c, LS_ELEMENT_NAME);
                if (c == L'/')
                    return Go(LS_END_TAG_OPEN);
                if (IsBlank(c))
                    return 0;
                return LS_TAG_OPEN;
            case LS_PI:
                if (c == L'?')
                    return Go(LS_PI_END);
                return 0;
            case LS_PI_END:
                if (c == L'>')
                    return Go(LS_CONTENT);
                if (IsBlank(c))
                    return 0;
                return LS_PI_END;
            case LS_ELEMENT_NAME:
                if (IsNameChar(c))
                    return Append(c);
                // Only this branch records elementName_, because only a tag that goes on past its
                // name (attributes or a later '/') needs the name after the buffer is reused.
                if (IsBlank(c)) {
                    elementName_ = buffer_;
                    return Call(accepter_->StartElement(context_, buffer_.c_str()), LS_IN_TAG);
                }
                // For "<a/>" both events are sent here, at the slash; when StartElement fails, the
                // matching EndElement is not sent.
                if (c == L'/') {
                    if (FAILED(accepter_->StartElement(context_, buffer_.c_str())))
                        return LS_CALLBACK_FAILED;
                    return Call(accepter_->EndElement(context_, buffer_.c_str()), LS_EMPTY_END);
                }
                if (c == L'>') {
                    return Call(accepter_->StartElement(context_, buffer_.c_str()), LS_CONTENT);
                }
                return LS_ELEMENT_NAME;
            case LS_IN_TAG:
                if (IsNameStart(c))
                    return Take(c, LS_ATTR_NAME);
                if (c == L'/') {
                    return Call(accepter_->EndElement(context_, elementName_.c_str()),
                                LS_EMPTY_END);
                }
                if (c == L'>')
                    return Go(LS_CONTENT);
                if (IsBlank(c))
                    return 0;
                return LS_IN_TAG;
            case LS_EMPTY_END:
                if (c == L'>')
                    return Go(LS_CONTENT);
                if (IsBlank(c))
                    return 0;
                return LS_EMPTY_END;
            case LS_END_TAG_OPEN:
                if (IsNameStart(c))
                    return Take(c, LS_END_TAG_NAME);
                if (IsBlank(c))
                    return 0;
                return LS_END_TAG_OPEN;
            case LS_END_TAG_NAME:
                if (IsNameChar(c))
                    return Append(c);
                // Exactly one blank may follow an end tag name, since LS_END_TAG_CLOSE accepts
                // only '>' and skips no blanks. End tag names are not compared with the open
                // element.
                if (IsBlank(c)) {
                    return Call(accepter_->EndElement(context_, buffer_.c_str()), LS_END_TAG_CLOSE);
                }
                if (c == L'>')
                    return Call(accepter_->EndElement(context_, buffer_.c_str()), LS_CONTENT);
                return LS_END_TAG_NAME;
            case LS_END_TAG_CLOSE:
                if (c == L'>')
                    return Go(LS_CONTENT);
                return LS_END_TAG_CLOSE;
            case LS_ATTR_NAME:
                if (IsNameChar(c))
                    return Append(c);
                // The buffer is emptied because the value that follows is collected by appending
                // to it.
                if (IsBlank(c) || c == L'=') {
                    attributeName_ = buffer_;
                    buffer_.clear();
                    return Go(c == L'=' ? LS_BEFORE_ATTR_VALUE : LS_AFTER_ATTR_NAME);
                }
                return LS_ATTR_NAME;
            case LS_AFTER_ATTR_NAME:
                if (c == L'=')
                    return Go(LS_BEFORE_ATTR_VALUE);
                if (IsBlank(c))
                    return 0;
                return LS_AFTER_ATTR_NAME;
            case LS_BEFORE_ATTR_VALUE:
                if (c == L'"')
                    return Go(LS_ATTR_VALUE);
                if (IsBlank(c))
                    return 0;
                return LS_BEFORE_ATTR_VALUE;
            case LS_ATTR_VALUE:
                if (c == L'"') {
                    return Call(
                        accepter_->Attribute(context_, attributeName_.c_str(), buffer_.c_str()),
                        LS_IN_TAG);
                }
                if (c == L'&')
                    return BeginEntity(LS_ATTR_VALUE);
                return Append(c);
            case LS_TEXT:
                if (c == L'<')
                    return Call(accepter_->Characters(context_, buffer_.c_str()), LS_TAG_OPEN);
                if (c == L'&')
                    return BeginEntity(LS_TEXT);
                if (c == L'>')
                    return LS_TEXT;
                return Append(c);
            case LS_ENTITY:
                // Any character up to ';' joins the entity name, so an unfinished "&amp" at the
                // end leaves the lexer in LS_ENTITY and the document incomplete.
                if (c == L';')
                    return EndEntity();
                return Append(c);
            default:
                return LS_CALLBACK_FAILED;
        }
    }

    LexicalState State() const { return state_; }
    HRESULT End() { return accepter_->EndDocument(context_); }

  private:
    int Go(LexicalState next) {
        state_ = next;
        return 0;
    }
    int Take(wchar_t c, LexicalState next) {
        buffer_.assign(1, c);
        return Go(next);
    }
    int Append(wchar_t c) {
        buffer_.push_back(c);
        return 0;
    }
    // A failed accepter result leaves the state unchanged and returns LS_CALLBACK_FAILED, which
    // Parse treats as an abort rather than a lexical error.
    int Call(HRESULT result, LexicalState next) {
        return FAILED(result) ? static_cast<int>(LS_CALLBACK_FAILED) : Go(next);
    }
    // Keeps the text collected so far; the buffer then collects the entity name.
    int BeginEntity(LexicalState returnState) {
        entityReturnState_ = returnState;
        savedText_ = std::move(buffer_);
        buffer_.clear();
        return Go(LS_ENTITY);
    }
    // Only amp, lt, gt and quot are known, compared case-sensitively; anything else, such as "AMP"
    // or "#65", is rejected as an LS_ENTITY error at the ';'. The decoded character is appended to
    // the saved text, and the state before the '&' resumes.
    int EndEntity() {
        wchar_t decoded;
        if (buffer_ == L"amp") {
            decoded = L'&';
        } else if (buffer_ == L"lt") {
            decoded = L'<';
        } else if (buffer_ == L"gt") {
            decoded = L'>';
        } else if (buffer_ == L"quot") {
            decoded = L'"';
        } else {
            return LS_ENTITY;
        }
        buffer_ = std::move(savedText_);
        savedText_.clear();
        buffer_.push_back(decoded);
        return Go(entityReturnState_);
    }

    IKMiniSaxAccepter* accepter_;
    void* context_;
    LexicalState state_ = LS_CONTENT;
    std::wstring buffer_;
    std::wstring elementName_;
    std::wstring attributeName_;
    LexicalState entityReturnState_ = LS_CONTENT;
    std::wstring savedText_;
};

HRESULT Parse(const wchar_t* text, size_t length, IKMiniSaxAccepter* accepter, void* context,
              MiniXmlStop& stop) {
    MiniXmlLexer lexer(accepter, context);
    if (FAILED(lexer.Begin())) {
        stop.error = LS_CALLBACK_FAILED;
        return E_ABORT;
    }
    size_t offset = 0;
    // Reading ends at length, at the first NUL, or at once for a null text, whichever comes first.
    for (; text != nullptr && offset < length && text[offset] != L'\0'; ++offset) {
        const int error = lexer.Feed(text[offset]);
        if (error == LS_CALLBACK_FAILED) {
            stop = {error, offset};
            return E_ABORT;
        }
        // A lexical error is not a failure of the call: it returns S_OK with the stop point and
        // does not send EndDocument.
        if (error != 0) {
            stop = {error, offset};
            return S_OK;
        }
    }
    // Ending inside a tag, text, entity or processing instruction is incomplete and reported as
    // LS_CONTENT at the count of characters read; "<?xml", for example, stops at 5. Elements still
    // open are not checked.
    if (lexer.State() != LS_CONTENT) {
        stop = {LS_CONTENT, offset};  // the document is incomplete
        return S_OK;
    }
    if (FAILED(lexer.End())) {
        stop = {LS_CALLBACK_FAILED, offset};
        return E_ABORT;
    }
    return S_OK;
}

}  // namespace

HRESULT ParseMiniXml(const wchar_t* text, size_t length, IKMiniSaxAccepter* accepter, void* context,
                     MiniXmlStop* stop) {
    MiniXmlStop outcome;
    HRESULT result = E_INVALIDARG;
    if (accepter != nullptr) {
        // Exceptions from string allocation or from the accepter become E_FAIL; since Parse writes
        // the stop point only as it returns, stop then stays at its zero default.
        try {
            result = Parse(text, length, accepter, context, outcome);
        } catch (...) {
            result = E_FAIL;
        }
    }
    if (stop != nullptr)
        *stop = outcome;
    return result;
}
