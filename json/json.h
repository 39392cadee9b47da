// The core's implementation of the JSON object model and a few conveniences for C++ callers.
#pragma once

#include "json/json_interfaces.h"
#include "util/com_object.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wrl/client.h>

namespace util {
template <>
struct InterfaceBases<IJsonValue> {
    using type = BaseList<IJsonBase>;
};
template <>
struct InterfaceBases<IJsonVector> {
    using type = BaseList<IJsonBase>;
};
template <>
struct InterfaceBases<IJsonDic> {
    using type = BaseList<IJsonBase>;
};
}  // namespace util

// A scalar: a string written in double quotes, or a number written as it is.
class CJsonValue final : public util::ComObject<CJsonValue, util::SingleThreaded, IJsonValue> {
  public:
    STDMETHODIMP AppendTo(BSTR* text) override;
    STDMETHODIMP SetInt(LONG value) override;
    STDMETHODIMP SetString(BSTR text) override;
    STDMETHODIMP GetString(BSTR* text) override;
    STDMETHODIMP GetInt(LONG* value) override;

  private:
    std::optional<std::wstring> text_;  // absent until a value is set
    bool isNumber_ = false;
};

// An array of elements in insertion order.
class CJsonVector final : public util::ComObject<CJsonVector, util::SingleThreaded, IJsonVector> {
  public:
    STDMETHODIMP AppendTo(BSTR* text) override;
    STDMETHODIMP Add(IJsonBase* element) override;
    STDMETHODIMP GetAt(LONG index, IJsonBase** element) override;
    STDMETHODIMP GetCount(LONG* count) override;

  private:
    std::vector<Microsoft::WRL::ComPtr<IJsonBase>> elements_;
};

// An object whose entries are kept sorted by key in the user's locale.
class CJsonDic final : public util::ComObject<CJsonDic, util::SingleThreaded, IJsonDic> {
  public:
    STDMETHODIMP AppendTo(BSTR* text) override;
    STDMETHODIMP Set(BSTR key, IJsonBase* value) override;
    STDMETHODIMP GetAt(LONG index, BSTR* key, IJsonBase** value) override;
    STDMETHODIMP Get(BSTR key, IJsonBase** value) override;
    STDMETHODIMP GetCount(LONG* count) override;

  private:
    struct Entry {
        std::wstring key;
        Microsoft::WRL::ComPtr<IJsonBase> value;
    };
    // First entry whose key does not sort before key.
    std::vector<Entry>::iterator LowerBound(std::wstring_view key);

    std::vector<Entry> entries_;
};

// Each returns a new object with one reference held by the caller.
HRESULT CreateJsonValue(IJsonValue** value);
HRESULT CreateJsonVector(IJsonVector** vector);
HRESULT CreateJsonDic(IJsonDic** dic);

// A value already holding a string or a number.
HRESULT CreateJsonString(std::wstring_view text, IJsonValue** value);
HRESULT CreateJsonInt(LONG number, IJsonValue** value);

// Sets key (any wide text) to value in dic.
HRESULT JsonDicSet(IJsonDic* dic, std::wstring_view key, IJsonBase* value);

// The JSON text of a tree, written by its root's AppendTo.
HRESULT JsonToText(IJsonBase* root, std::wstring& text);
