// The JSON object model as seen by the core and by local module DLLs.
//
// A result is a tree of reference-counted objects. Each object writes itself as JSON text
// (no white space, no escapes, integers only) with AppendTo, so a container can hold any
// implementation of IJsonBase, including one from another module.
//
// Strings: text arguments are read up to their first NUL (a BSTR or a plain wide string
// both work; null reads as empty) and copied by the receiver; returned strings are new
// BSTRs that the caller frees with SysFreeString. AppendTo reallocates *text, which must
// be null or a BSTR, with the object's text appended.
#pragma once

#include <unknwn.h>
#include <oleauto.h>
#include <windows.h>

struct IJsonBase : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE AppendTo(BSTR* text) = 0;
};

struct IJsonValue : public IJsonBase {
    virtual HRESULT STDMETHODCALLTYPE SetInt(LONG value) = 0;
    // Null or empty text leaves the value unchanged; double quotes become single quotes.
    virtual HRESULT STDMETHODCALLTYPE SetString(BSTR text) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetString(BSTR* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInt(LONG* value) = 0;
};

struct IJsonVector : public IJsonBase {
    virtual HRESULT STDMETHODCALLTYPE Add(IJsonBase* element) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAt(LONG index, IJsonBase** element) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCount(LONG* count) = 0;
};

struct IJsonDic : public IJsonBase {
    // The first value set for a key wins; later Sets of the same key change nothing.
    virtual HRESULT STDMETHODCALLTYPE Set(BSTR key, IJsonBase* value) = 0;
    // Entries are ordered by key in the user's locale (case-sensitive).
    virtual HRESULT STDMETHODCALLTYPE GetAt(LONG index, BSTR* key, IJsonBase** value) = 0;
    // E_INVALIDARG when the key is not present.
    virtual HRESULT STDMETHODCALLTYPE Get(BSTR key, IJsonBase** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCount(LONG* count) = 0;
};

// {53E194C3-5050-4DB4-85E6-F9EB3852EC95}
__CRT_UUID_DECL(IJsonBase, 0x53e194c3, 0x5050, 0x4db4, 0x85, 0xe6, 0xf9, 0xeb, 0x38, 0x52, 0xec,
                0x95)
// {3D790DCB-451C-4F31-BFAE-F7CD00AEB31C}
__CRT_UUID_DECL(IJsonValue, 0x3d790dcb, 0x451c, 0x4f31, 0xbf, 0xae, 0xf7, 0xcd, 0x00, 0xae, 0xb3,
                0x1c)
// {93AA45CD-C278-4B79-9CDB-7FBB9DE6DDB8}
__CRT_UUID_DECL(IJsonVector, 0x93aa45cd, 0xc278, 0x4b79, 0x9c, 0xdb, 0x7f, 0xbb, 0x9d, 0xe6, 0xdd,
                0xb8)
// {C4822252-6910-4048-9FA4-C4AB0B3EB29F}
__CRT_UUID_DECL(IJsonDic, 0xc4822252, 0x6910, 0x4048, 0x9f, 0xa4, 0xc4, 0xab, 0x0b, 0x3e, 0xb2,
                0x9f)
