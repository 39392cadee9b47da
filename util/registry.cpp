/*
 * Implements an in-memory key tree. KRegistry resolves backslash paths one segment at a time
 * through KRegKey::FindChild, edits keys and values, and sets modified_ on every public change,
 * while its protected helpers let loaders build the tree without setting it. Each KRegKey owns its
 * children and values in creation order, and name lookups return the first match. Keys with more
 * than kIndexThreshold children keep an open-addressing child index holding the first child for
 * each folded name. AppendChild, Rename and RemoveChild keep that index in step: they update it in
 * place when the last child changes and rebuild it otherwise.
 */
#include "util/registry.h"

#include "util/ascii.h"

#include "util/hresult.h"

#include <cstdint>
#include <cwchar>

namespace {

// Keys with more children than this get a child index.
constexpr size_t kIndexThreshold = 8;

using util::AsciiToLower;

// FNV-1a over the code units with ASCII letters folded, so that matching names hash alike.
size_t FoldedHash(std::wstring_view name) {
    uint64_t hash = 14695981039346656037ull;
    for (wchar_t c : name)
        hash = (hash ^ static_cast<uint16_t>(AsciiToLower(c))) * 1099511628211ull;
    // Xoring the high half into the low one lets a 32-bit size_t still depend on all 64 bits.
    return static_cast<size_t>(hash ^ (hash >> 32));
}

// Writes value through the optional status pointer and returns it unchanged; a null status is
// skipped.
LONG SetStatus(LONG* status, LONG value) {
    if (status != nullptr)
        *status = value;
    return value;
}

}  // namespace

// This is the single comparison rule for key and value names, used both by the plain scans and to
// confirm index hits.
bool NamesMatch(std::wstring_view a, std::wstring_view b) {
    return util::EqualsIgnoreAsciiCase(a, b);
}

// A name of up to kInline (15) characters fits in inline_ together with its terminator; a
// 16-character name allocates 17 units on the heap. The terminator is written in both cases so
// CStr can be handed out as a C string.
KRegName::KRegName(std::wstring_view text) : size_(text.size()) {
    wchar_t* data = inline_;
    if (size_ > kInline) {
        heap_.reset(new wchar_t[size_ + 1]);
        data = heap_.get();
    }
    text.copy(data, size_);
    data[size_] = L'\0';
}

// Takes over other's heap buffer when it has one; otherwise copies the inline characters plus the
// terminator, so Data keeps pointing at this object's own storage.
KRegName& KRegName::operator=(KRegName&& other) noexcept {
    size_ = other.size_;
    heap_ = std::move(other.heap_);
    if (!heap_)
        std::wmemcpy(inline_, other.inline_, size_ + 1);
    return *this;
}

KRegKey::~KRegKey() {
    // Post-order walk through the parent links: always destroy the last child of the deepest
    // key that has children, so every key is destroyed childless and nothing recurses.
    KRegKey* key = this;
    for (;;) {
        while (!key->children_.empty())
            key = key->children_.back().get();
        if (key == this)
            break;
        KRegKey* parent = key->parent_;
        // pop_back destroys a key whose children are already gone, so that key's own destructor
        // finds none and returns at once.
        parent->children_.pop_back();
        key = parent;
    }
}

// Without an index, children are scanned in creation order. With one, the probe runs from the
// name's home slot until it finds the entry or a free slot. PlaceInIndex never fills the table
// beyond three quarters, so a free slot always ends the probe. The table holds only the first
// child for each name, so both paths return the same key.
KRegKey* KRegKey::FindChild(std::wstring_view name) const {
    if (childSlots_.empty()) {
        for (const auto& child : children_) {
            if (NamesMatch(child->Name(), name))
                return child.get();
        }
        return nullptr;
    }
    const size_t hash = FoldedHash(name);
    const size_t mask = childSlots_.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const ChildSlot& entry = childSlots_[slot];
        if (entry.child == nullptr)
            return nullptr;
        // Comparing the stored hash first skips the name comparison for most colliding entries.
        if (entry.hash == hash && NamesMatch(entry.child->Name(), name))
            return entry.child;
    }
}

const KRegValue* KRegKey::FindValue(std::wstring_view name) const {
    for (const KRegValue& value : values_) {
        if (NamesMatch(value.name_, name))
            return &value;
    }
    return nullptr;
}

// The non-const overload reuses the const search; the const_cast is valid because this key itself
// is not const.
KRegValue* KRegKey::FindValue(std::wstring_view name) {
    return const_cast<KRegValue*>(static_cast<const KRegKey*>(this)->FindValue(name));
}

KRegKey* KRegKey::AppendChild(std::wstring_view name) {
    // The child is appended before the index is touched, so RebuildIndex sees it among children_.
    children_.push_back(std::make_unique<KRegKey>(this, name));
    KRegKey* child = children_.back().get();
    if (!childSlots_.empty()) {
        IndexInsert(child);
    } else if (children_.size() > kIndexThreshold) {
        RebuildIndex();
    }
    return child;
}

KRegValue* KRegKey::AppendValue(std::wstring name, std::wstring text) {
    if (values_.empty())
        values_.reserve(4);  // an element usually has a few attributes
    values_.emplace_back(this, std::move(name), std::move(text));
    return &values_.back();
}

void KRegKey::Rename(std::wstring_view name) {
    KRegName newName(name);  // may throw: before the index is touched
    KRegKey* parent = parent_;
    // The last child (the usual case while loading) is updated in place: no later sibling
    // can take over its old name, and an entry for its new name is an earlier sibling.
    const bool last =
        parent != nullptr && !parent->children_.empty() && parent->children_.back().get() == this;
    // IndexErase removes the entry only when this key holds it; if an earlier sibling holds the
    // old name, the table stays as it is.
    if (last)
        parent->IndexErase(this);
    name_ = std::move(newName);
    // A root key, or a parent without an index, needs nothing more.
    if (parent == nullptr || parent->childSlots_.empty())
        return;
    if (last) {
        parent->IndexInsert(this);
    } else {
        // A middle child may have held the entry for its old name while a later sibling shares
        // that name and must now take it over. It may also now come before the entry for its new
        // name. Only a full rebuild in child order gets both cases right.
        parent->RebuildIndex();
    }
}

void KRegKey::RemoveChild(KRegKey* child) {
    for (auto it = children_.begin(); it != children_.end(); ++it) {
        if (it->get() != child)
            continue;
        // Only the last child can be erased from the index in place, because no later sibling can
        // share its name and need the entry.
        const bool last = it + 1 == children_.end();
        if (last)
            IndexErase(child);
        // Moving the child out first keeps its subtree alive until the function returns, after
        // children_ and the index no longer refer to it.
        std::unique_ptr<KRegKey> removed = std::move(*it);
        children_.erase(it);
        // Removing a middle child may leave a later sibling of the same name as the first match,
        // so the index is built again from children_.
        if (!last && !childSlots_.empty())
            RebuildIndex();
        return;
    }
}

bool KRegKey::PlaceInIndex(KRegKey* child, size_t hash) noexcept {
    // This keeps the load at three quarters or less. With 16 slots, the 12th name fits because
    // 12*4 = 48 is not above 48, but the 13th gives 52 and is refused.
    if ((indexedNames_ + 1) * 4 > childSlots_.size() * 3)
        return false;
    const size_t mask = childSlots_.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        ChildSlot& entry = childSlots_[slot];
        if (entry.child == nullptr) {
            entry = {child, hash};
            ++indexedNames_;
            return true;
        }
        // A child whose name is already indexed is left out but reported as placed, so callers do
        // not grow the table for it.
        if (entry.hash == hash && NamesMatch(entry.child->Name(), child->Name()))
            return true;  // an earlier child wins
    }
}

void KRegKey::IndexInsert(KRegKey* child) noexcept {
    if (childSlots_.empty())
        return;
    const size_t hash = FoldedHash(child->Name());
    if (PlaceInIndex(child, hash))
        return;
    // Full: double the table and place the existing entries again (they have distinct names).
    try {
        // The old entries are placed again with their saved hashes, so no name is hashed twice,
        // and the doubled table has room for all of them and the new child.
        std::vector<ChildSlot> old(childSlots_.size() * 2, ChildSlot{nullptr, 0});
        old.swap(childSlots_);
        indexedNames_ = 0;
        for (const ChildSlot& entry : old) {
            if (entry.child != nullptr)
                PlaceInIndex(entry.child, entry.hash);
        }
        PlaceInIndex(child, hash);
    } catch (...) {
        childSlots_ = {};  // lookups scan the children instead
        indexedNames_ = 0;
    }
}

void KRegKey::IndexErase(KRegKey* child) noexcept {
    if (childSlots_.empty())
        return;
    // Probing starts at the home slot of the child's current name, so this must run before name_
    // changes, as Rename and RemoveChild ensure.
    const size_t mask = childSlots_.size() - 1;
    size_t hole = FoldedHash(child->Name()) & mask;
    while (childSlots_[hole].child != child) {
        if (childSlots_[hole].child == nullptr)
            return;  // an earlier child holds the name
        hole = (hole + 1) & mask;
    }
    childSlots_[hole] = {nullptr, 0};
    --indexedNames_;
    // Shift back the entries that follow so that no probe sequence crosses the new hole.
    for (size_t next = (hole + 1) & mask; childSlots_[next].child != nullptr;
         next = (next + 1) & mask) {
        const size_t home = childSlots_[next].hash & mask;
        // An entry stays put when its home slot lies cyclically in (hole, next], because its probe
        // from home still reaches it without crossing the hole. For example, with mask 15, hole 5
        // and next 7, an entry with home 6 stays, while one with home 4 moves into slot 5 and slot
        // 7 becomes the new hole.
        const bool homeInGap =
            hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (homeInGap)
            continue;
        childSlots_[hole] = childSlots_[next];
        childSlots_[next] = {nullptr, 0};
        hole = next;
    }
}

void KRegKey::RebuildIndex() noexcept {
    // The old table is dropped first, so for a small key or after a failed allocation no stale
    // entries remain and lookups fall back to scanning.
    childSlots_ = {};
    indexedNames_ = 0;
    if (children_.size() <= kIndexThreshold)
        return;
    // The size is the smallest power of two from 16 with count*4 <= size*3: 12 children keep 16
    // slots, while 13 need 32, so every child fits without growth.
    size_t size = 16;
    while (size * 3 < children_.size() * 4)
        size *= 2;
    try {
        childSlots_.assign(size, ChildSlot{nullptr, 0});
    } catch (...) {
        childSlots_ = {};
        return;
    }
    // Children are placed in creation order, so PlaceInIndex keeps the first child of each name.
    for (const auto& child : children_)
        PlaceInIndex(child.get(), FoldedHash(child->Name()));
}

// Null until a loader calls ResetRoot, and null again after Clear.
KRegKey* KRegistry::GetRootKey() {
    return root_.get();
}

KRegKey* KRegistry::Resolve(KRegKey* from, std::wstring_view path, bool create) {
    // An empty path resolves to nothing rather than to from itself.
    if (path.empty())
        return nullptr;
    KRegKey* key = from;
    size_t pos = 0;
    // The walk stops at the first segment that does not resolve and returns null.
    while (pos < path.size() && key != nullptr) {
        // One separating backslash before each segment is skipped, which also drops a leading one.
        // A second backslash, or one at the end, yields an empty segment that only an empty name
        // matches.
        if (path[pos] == L'\\')
            ++pos;
        size_t end = path.find(L'\\', pos);
        if (end == std::wstring_view::npos)
            end = path.size();
        const std::wstring_view segment = path.substr(pos, end - pos);
        KRegKey* child = key->FindChild(segment);
        // Only create mode appends missing keys and marks the store modified; finding keys that
        // already exist leaves modified_ as it was.
        if (child == nullptr && create) {
            child = key->AppendChild(segment);
            modified_ = true;
        }
        key = child;
        pos = end;
    }
    return key;
}

HRESULT KRegistry::CreateKey(KRegKey* parent, std::wstring_view path, KRegKey** key) {
    // The output is cleared first, so a failure never leaves the caller's old pointer in place.
    if (key != nullptr)
        *key = nullptr;
    if (parent == nullptr)
        return E_INVALIDARG;
    return util::GuardHResult([&] {
        KRegKey* found = Resolve(parent, path, true);
        if (key != nullptr)
            *key = found;
        // With create set, Resolve returns null only for an empty path.
        return found != nullptr ? S_OK : E_FAIL;
    });
}

HRESULT KRegistry::OpenKey(KRegKey* parent, std::wstring_view path, KRegKey** key) {
    if (key != nullptr)
        *key = nullptr;
    if (parent == nullptr)
        return E_INVALIDARG;
    return util::GuardHResult([&] {
        // This is a lookup only, so the store is not marked modified.
        KRegKey* found = Resolve(parent, path, false);
        if (key != nullptr)
            *key = found;
        return found != nullptr ? S_OK : E_FAIL;
    });
}

// Keys belong to the tree, so there is nothing to release; a key pointer stays valid until that
// key or an ancestor is deleted or the tree is replaced.
HRESULT KRegistry::CloseKey(KRegKey*) {
    return S_OK;
}

HRESULT KRegistry::DeleteKey(KRegKey* parent, std::wstring_view path) {
    if (parent == nullptr)
        return E_INVALIDARG;
    return util::GuardHResult([&] {
        KRegKey* found = Resolve(parent, path, false);
        if (found == nullptr)
            return E_INVALIDARG;
        // A non-empty path always descends at least one level, so found has a parent; the first
        // matching child of that parent is removed along with its subtree.
        found->parent_->RemoveChild(found);
        modified_ = true;
        return S_OK;
    });
}

HRESULT KRegistry::SetValue(KRegKey* key, std::wstring_view name, std::wstring_view text) {
    if (key == nullptr)
        return E_INVALIDARG;
    return util::GuardHResult([&] {
        if (KRegValue* value = key->FindValue(name)) {
            // The first match keeps its stored name spelling and only its text changes; for
            // example, setting "Url" replaces the text of "url".
            value->text_.assign(text);
        } else {
            key->AppendValue(std::wstring(name), std::wstring(text));
        }
        modified_ = true;
        return S_OK;
    });
}

HRESULT KRegistry::DeleteValue(KRegKey* key, std::wstring_view name) {
    if (key == nullptr)
        return E_INVALIDARG;
    // Erasing shifts the later values, so pointers returned earlier for this key's later values no
    // longer refer to the same text.
    auto& values = key->values_;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (NamesMatch(it->name_, name)) {
            values.erase(it);
            modified_ = true;
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

// Indexes follow creation order, so counting up from 0 until ERROR_NO_MORE_ITEMS lists every
// child, duplicates included.
const wchar_t* KRegistry::EnumKey(KRegKey* key, size_t index, LONG* status) {
    if (key == nullptr) {
        SetStatus(status, E_INVALIDARG);
        return nullptr;
    }
    if (index >= key->children_.size()) {
        SetStatus(status, ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    SetStatus(status, 0);
    return key->children_[index]->name_.CStr();
}

const wchar_t* KRegistry::GetValue(KRegKey* key, std::wstring_view name, LONG* status) {
    // A null key and a missing name both give E_INVALIDARG.
    const KRegValue* value = key != nullptr ? key->FindValue(name) : nullptr;
    if (value == nullptr) {
        SetStatus(status, E_INVALIDARG);
        return nullptr;
    }
    SetStatus(status, 0);
    return value->text_.c_str();
}

const wchar_t* KRegistry::EnumValue(KRegKey* key, size_t index, const wchar_t** name,
                                    LONG* status) {
    // The name output is cleared first, so it is null on every failure.
    if (name != nullptr)
        *name = nullptr;
    if (key == nullptr) {
        SetStatus(status, E_INVALIDARG);
        return nullptr;
    }
    if (index >= key->values_.size()) {
        SetStatus(status, ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    SetStatus(status, 0);
    const KRegValue& value = key->values_[index];
    if (name != nullptr)
        *name = value.name_.c_str();
    return value.text_.c_str();
}

HRESULT KRegistry::RenameKey(KRegKey* key, std::wstring_view newName) {
    // The root has no parent and cannot be renamed.
    if (key == nullptr || key->parent_ == nullptr)
        return E_INVALIDARG;
    return util::GuardHResult([&] {
        // Any sibling already matching newName, including the key itself under another case, makes
        // the rename fail; renaming "dup" to "Dup" is refused.
        if (Resolve(key->parent_, newName, false) != nullptr)
            return E_INVALIDARG;
        key->Rename(newName);
        modified_ = true;
        return S_OK;
    });
}

HRESULT KRegistry::RenameValue(KRegKey* key, std::wstring_view oldName, std::wstring_view newName) {
    // As in RenameKey, the root key is refused, so its values cannot be renamed here.
    if (key == nullptr || key->parent_ == nullptr)
        return E_INVALIDARG;
    KRegValue* value = key->FindValue(oldName);
    // A newName that matches any existing value is refused, including oldName itself under a
    // different case.
    if (value == nullptr || key->FindValue(newName) != nullptr)
        return E_INVALIDARG;
    return util::GuardHResult([&] {
        value->name_.assign(newName);
        modified_ = true;
        return S_OK;
    });
}

void KRegistry::Clear() {
    // Destroys the tree through the root's non-recursive destructor; every key pointer handed out
    // before becomes invalid.
    root_.reset();
    modified_ = false;
}

KRegKey* KRegistry::ResetRoot() {
    Clear();
    // The new root has an empty name and no parent; Clear has already destroyed the old tree.
    root_ = std::make_unique<KRegKey>(nullptr, std::wstring_view());
    return root_.get();
}

// These helpers do no null checks, so the parent or key passed in must be non-null.
KRegKey* KRegistry::AppendChildKey(KRegKey* parent, std::wstring_view name) {
    return parent->AppendChild(name);
}

void KRegistry::AppendValue(KRegKey* key, std::wstring name, std::wstring text) {
    key->AppendValue(std::move(name), std::move(text));
}

// Rename keeps the parent's index consistent, so a loader may rename a key after its siblings were
// added.
void KRegistry::RenameKeyTo(KRegKey* key, std::wstring_view name) {
    key->Rename(name);
}
