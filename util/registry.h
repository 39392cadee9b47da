// An in-memory tree of named keys holding named string values, addressed by
// backslash-separated paths. Names match when they are equal with ASCII letters compared
// without regard to case; lists are searched from the front and the first match wins.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class KRegKey;

class KRegValue {
  public:
    KRegValue(KRegKey* key, std::wstring name, std::wstring text)
        : key_(key), name_(std::move(name)), text_(std::move(text)) {}

    KRegKey* Key() const { return key_; }
    const std::wstring& Name() const { return name_; }
    const std::wstring& Text() const { return text_; }

  private:
    friend class KRegistry;
    friend class KRegKey;
    KRegKey* key_;
    std::wstring name_;
    std::wstring text_;
};

// A key name. Names of up to kInline characters, nearly all of them, are kept in place
// without an allocation of their own.
class KRegName {
  public:
    explicit KRegName(std::wstring_view text);
    KRegName(KRegName&& other) noexcept { *this = std::move(other); }
    KRegName& operator=(KRegName&& other) noexcept;

    std::wstring_view View() const noexcept { return std::wstring_view(Data(), size_); }
    const wchar_t* CStr() const noexcept { return Data(); }

  private:
    static constexpr size_t kInline = 15;
    const wchar_t* Data() const noexcept { return heap_ ? heap_.get() : inline_; }

    size_t size_ = 0;
    std::unique_ptr<wchar_t[]> heap_;  // longer names
    wchar_t inline_[kInline + 1];
};

class KRegKey {
  public:
    KRegKey(KRegKey* parent, std::wstring_view name) : name_(name), parent_(parent) {}
    // Destroys the subtree without recursion, so that any depth is safe.
    ~KRegKey();
    KRegKey(const KRegKey&) = delete;
    KRegKey& operator=(const KRegKey&) = delete;

    std::wstring_view Name() const { return name_.View(); }
    KRegKey* Parent() const { return parent_; }
    size_t ChildCount() const { return children_.size(); }
    KRegKey* Child(size_t index) const { return children_[index].get(); }
    size_t ValueCount() const { return values_.size(); }
    const KRegValue* Value(size_t index) const { return &values_[index]; }

    // First child whose name matches; null when none.
    KRegKey* FindChild(std::wstring_view name) const;
    // First value whose name matches; null when none.
    const KRegValue* FindValue(std::wstring_view name) const;

  private:
    friend class KRegistry;
    KRegKey* AppendChild(std::wstring_view name);
    KRegValue* AppendValue(std::wstring name, std::wstring text);
    KRegValue* FindValue(std::wstring_view name);
    void Rename(std::wstring_view name);
    void RemoveChild(KRegKey* child);

    // Child index: an open-addressing table (linear probing, power-of-two size) holding, for
    // each child name folded to lower case, the first child with that name and the name's
    // hash. It exists only once a key has more than a few children; without it lookups scan
    // the children, so dropping it (when memory runs out) never changes a result.
    struct ChildSlot {
        KRegKey* child;  // null: free
        size_t hash;
    };
    void IndexInsert(KRegKey* child) noexcept;  // keeps an earlier child of the same name
    void IndexErase(KRegKey* child) noexcept;   // when child is the entry for its name
    void RebuildIndex() noexcept;
    bool PlaceInIndex(KRegKey* child, size_t hash) noexcept;  // false when the table is full

    KRegName name_;
    KRegKey* parent_;
    std::vector<std::unique_ptr<KRegKey>> children_;  // in order of creation
    std::vector<KRegValue> values_;                   // in order of creation
    std::vector<ChildSlot> childSlots_;               // empty: no index
    size_t indexedNames_ = 0;
};

// True when a and b have the same length and are equal with ASCII letters folded.
bool NamesMatch(std::wstring_view a, std::wstring_view b);

class KRegistry {
  public:
    KRegistry() = default;
    KRegistry(const KRegistry&) = delete;
    KRegistry& operator=(const KRegistry&) = delete;

    virtual KRegKey* GetRootKey();
    // Creates the missing keys of path below parent. E_INVALIDARG without a parent, E_FAIL
    // (and a null key) for an empty path.
    virtual HRESULT CreateKey(KRegKey* parent, std::wstring_view path, KRegKey** key);
    // E_INVALIDARG without a parent, E_FAIL (and a null key) when the path does not resolve.
    virtual HRESULT OpenKey(KRegKey* parent, std::wstring_view path, KRegKey** key);
    virtual HRESULT CloseKey(KRegKey* key);
    // Removes the key at path with everything below it; E_INVALIDARG when it does not resolve.
    virtual HRESULT DeleteKey(KRegKey* parent, std::wstring_view path);
    virtual HRESULT SetValue(KRegKey* key, std::wstring_view name, std::wstring_view text);
    virtual HRESULT DeleteValue(KRegKey* key, std::wstring_view name);
    // The reading operations return text owned by the store (null when none), valid until
    // its key or the tree changes, and set the optional status to 0, ERROR_NO_MORE_ITEMS past
    // the end, or E_INVALIDARG.
    virtual const wchar_t* EnumKey(KRegKey* key, size_t index, LONG* status);
    virtual const wchar_t* GetValue(KRegKey* key, std::wstring_view name, LONG* status);
    virtual const wchar_t* EnumValue(KRegKey* key, size_t index, const wchar_t** name,
                                     LONG* status);
    virtual HRESULT RenameKey(KRegKey* key, std::wstring_view newName);
    virtual HRESULT RenameValue(KRegKey* key, std::wstring_view oldName, std::wstring_view newName);
    virtual ~KRegistry() = default;

    // Destroys the whole tree; no root remains and the store is no longer modified.
    void Clear();
    bool IsModified() const { return modified_; }

  protected:
    // Building blocks for loaders: they change the tree without marking it modified.
    // Replaces the tree with a new, empty root key.
    KRegKey* ResetRoot();
    static KRegKey* AppendChildKey(KRegKey* parent, std::wstring_view name);
    static void AppendValue(KRegKey* key, std::wstring name, std::wstring text);
    static void RenameKeyTo(KRegKey* key, std::wstring_view name);

  private:
    KRegKey* Resolve(KRegKey* from, std::wstring_view path, bool create);

    std::unique_ptr<KRegKey> root_;
    bool modified_ = false;
};
