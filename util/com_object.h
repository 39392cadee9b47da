// A reference-counted COM object with a table-driven QueryInterface.
//
//   class CThing final : public util::ComObject<CThing, util::MultiThreaded, IThing, IOther> {...};
//   IThing* thing = util::ComObjectFactory<CThing>::Create(args...);  // one reference, or null
//
// Each listed interface is answered for its own IID and for every base interface that
// names an IID through __uuidof (IUnknown is answered through the first interface).
// SingleThreaded keeps a plain count, for objects used by one thread at a time.
#pragma once

#include <unknwn.h>
#include <windows.h>
#include <wrl/client.h>

#include <new>
#include <utility>

namespace util {

struct MultiThreaded {
    static ULONG Increment(LONG& count) noexcept {
        return static_cast<ULONG>(::InterlockedIncrement(&count));
    }
    static ULONG Decrement(LONG& count) noexcept {
        return static_cast<ULONG>(::InterlockedDecrement(&count));
    }
};
struct SingleThreaded {
    static ULONG Increment(LONG& count) noexcept { return static_cast<ULONG>(++count); }
    static ULONG Decrement(LONG& count) noexcept { return static_cast<ULONG>(--count); }
};

// Extra IIDs an interface answers besides its own: specialise for derived interfaces,
// e.g. template <> struct InterfaceBases<IJsonValue> { using type = BaseList<IJsonBase>; };
template <typename... Bases>
struct BaseList {};
template <typename Interface>
struct InterfaceBases {
    using type = BaseList<>;
};

namespace detail {

template <typename Interface, typename... Bases>
bool MatchesAny(REFIID iid, BaseList<Bases...>) noexcept {
    return (... || (iid == __uuidof(Bases)));
}

template <typename Interface>
bool Answers(REFIID iid) noexcept {
    return iid == __uuidof(Interface) ||
           MatchesAny<Interface>(iid, typename InterfaceBases<Interface>::type{});
}

}  // namespace detail

template <typename Derived, typename ThreadingModel, typename First, typename... Rest>
class ComObject : public First, public Rest... {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == __uuidof(IUnknown)) {
            *object = static_cast<First*>(this);
        } else if (!FindInterface<First, Rest...>(iid, object)) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ThreadingModel::Increment(refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = ThreadingModel::Decrement(refs_);
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;

private:
    template <typename Interface, typename... More>
    bool FindInterface(REFIID iid, void** object) noexcept {
        if (detail::Answers<Interface>(iid)) {
            *object = static_cast<Interface*>(this);
            return true;
        }
        if constexpr (sizeof...(More) > 0) {
            return FindInterface<More...>(iid, object);
        } else {
            return false;
        }
    }

    LONG refs_ = 1;  // the creator's reference
};

// Creates Derived with one reference held by the caller; null when memory is exhausted
// or the constructor throws.
template <typename Derived>
struct ComObjectFactory {
    template <typename... Args>
    static Derived* Create(Args&&... args) noexcept {
        try {
            return new Derived(std::forward<Args>(args)...);
        } catch (...) {
            return nullptr;
        }
    }
};

// Takes over the one reference a creation function handed out. mingw's ComPtr::Attach adds a
// reference of its own (the platform SDK's does not), which would leak that one.
template <typename T>
Microsoft::WRL::ComPtr<T> Adopt(T* created) noexcept {
    Microsoft::WRL::ComPtr<T> owner;
    *owner.GetAddressOf() = created;
    return owner;
}

}  // namespace util
