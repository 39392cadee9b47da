#include "util/registry.h"

#include "util/hresult.h"

namespace {

wchar_t FoldAscii(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
}

std::wstring Folded(std::wstring_view name) {
    std::wstring folded(name);
    for (wchar_t& c : folded)
        c = FoldAscii(c);
    return folded;
}

LONG SetStatus(LONG* status, LONG value) {
    if (status != nullptr)
        *status = value;
    return value;
}

}  // namespace

bool NamesMatch(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    }
    return true;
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
        parent->children_.pop_back();
        key = parent;
    }
}

KRegKey* KRegKey::FindChild(std::wstring_view name) const {
    const auto found = childIndex_.find(Folded(name));
    return found == childIndex_.end() ? nullptr : found->second;
}

KRegValue* KRegKey::FindValue(std::wstring_view name) const {
    for (const auto& value : values_) {
        if (NamesMatch(value->Name(), name))
            return value.get();
    }
    return nullptr;
}

KRegKey* KRegKey::AppendChild(std::wstring name) {
    std::wstring folded = Folded(name);
    children_.push_back(std::make_unique<KRegKey>(this, std::move(name)));
    KRegKey* child = children_.back().get();
    try {
        childIndex_.emplace(std::move(folded), child);  // an earlier match stays first
    } catch (...) {
        children_.pop_back();
        throw;
    }
    return child;
}

KRegValue* KRegKey::AppendValue(std::wstring name, std::wstring text) {
    values_.push_back(std::make_unique<KRegValue>(this, std::move(name), std::move(text)));
    return values_.back().get();
}

void KRegKey::Rename(std::wstring name) {
    std::wstring oldFolded = Folded(name_);
    name_ = std::move(name);
    if (parent_ == nullptr)
        return;
    parent_->Reindex(oldFolded);
    parent_->Reindex(Folded(name_));
}

void KRegKey::RemoveChild(KRegKey* child) {
    for (auto it = children_.begin(); it != children_.end(); ++it) {
        if (it->get() != child)
            continue;
        std::unique_ptr<KRegKey> removed = std::move(*it);
        children_.erase(it);
        Reindex(Folded(removed->name_));
        return;
    }
}

void KRegKey::Reindex(const std::wstring& folded) {
    for (const auto& child : children_) {
        if (NamesMatch(child->name_, folded)) {
            childIndex_[folded] = child.get();
            return;
        }
    }
    childIndex_.erase(folded);
}

KRegKey* KRegistry::GetRootKey() {
    return root_.get();
}

KRegKey* KRegistry::Resolve(KRegKey* from, std::wstring_view path, bool create) {
    if (path.empty())
        return nullptr;
    KRegKey* key = from;
    size_t pos = 0;
    while (pos < path.size() && key != nullptr) {
        if (path[pos] == L'\\')
            ++pos;
        size_t end = path.find(L'\\', pos);
        if (end == std::wstring_view::npos)
            end = path.size();
        const std::wstring_view segment = path.substr(pos, end - pos);
        KRegKey* child = key->FindChild(segment);
        if (child == nullptr && create) {
            child = key->AppendChild(std::wstring(segment));
            modified_ = true;
        }
        key = child;
        pos = end;
    }
    return key;
}

HRESULT KRegistry::CreateKey(KRegKey* parent, std::wstring_view path, KRegKey** key) {
    if (key != nullptr)
        *key = nullptr;
    if (parent == nullptr)
        return E_INVALIDARG;
    return util::GuardHResult([&] {
        KRegKey* found = Resolve(parent, path, true);
        if (key != nullptr)
            *key = found;
        return found != nullptr ? S_OK : E_FAIL;
    });
}

HRESULT KRegistry::OpenKey(KRegKey* parent, std::wstring_view path, KRegKey** key) {
    if (key != nullptr)
        *key = nullptr;
    if (parent == nullptr)
        return E_INVALIDARG;
    return util::GuardHResult([&] {
        KRegKey* found = Resolve(parent, path, false);
        if (key != nullptr)
            *key = found;
        return found != nullptr ? S_OK : E_FAIL;
    });
}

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
    auto& values = key->values_;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (NamesMatch((*it)->name_, name)) {
            values.erase(it);
            modified_ = true;
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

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
    return key->children_[index]->name_.c_str();
}

const wchar_t* KRegistry::GetValue(KRegKey* key, std::wstring_view name, LONG* status) {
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
    const KRegValue& value = *key->values_[index];
    if (name != nullptr)
        *name = value.name_.c_str();
    return value.text_.c_str();
}

HRESULT KRegistry::RenameKey(KRegKey* key, std::wstring_view newName) {
    if (key == nullptr || key->parent_ == nullptr)
        return E_INVALIDARG;
    return util::GuardHResult([&] {
        if (Resolve(key->parent_, newName, false) != nullptr)
            return E_INVALIDARG;
        key->Rename(std::wstring(newName));
        modified_ = true;
        return S_OK;
    });
}

HRESULT KRegistry::RenameValue(KRegKey* key, std::wstring_view oldName, std::wstring_view newName) {
    if (key == nullptr || key->parent_ == nullptr)
        return E_INVALIDARG;
    KRegValue* value = key->FindValue(oldName);
    if (value == nullptr || key->FindValue(newName) != nullptr)
        return E_INVALIDARG;
    return util::GuardHResult([&] {
        value->name_.assign(newName);
        modified_ = true;
        return S_OK;
    });
}

void KRegistry::Clear() {
    root_.reset();
    modified_ = false;
}

KRegKey* KRegistry::ResetRoot() {
    Clear();
    root_ = std::make_unique<KRegKey>(nullptr, std::wstring());
    return root_.get();
}

KRegKey* KRegistry::AppendChildKey(KRegKey* parent, std::wstring name) {
    return parent->AppendChild(std::move(name));
}

void KRegistry::AppendValue(KRegKey* key, std::wstring name, std::wstring text) {
    key->AppendValue(std::move(name), std::move(text));
}

void KRegistry::RenameKeyTo(KRegKey* key, std::wstring name) {
    key->Rename(std::move(name));
}
