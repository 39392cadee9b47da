/*
 * Checks that RevokeRunningObject and ReleaseInstanceMutex give each item back once: a stub object
 * is registered in the running object table and an unnamed mutex is created, both are stored in a
 * ProcessState, and then both functions run twice.
 */
#include "apps/quillhost/process_state.h"

#include <gtest/gtest.h>

namespace {

// An object to register in the running object table.
class Registered final : public IUnknown {
  public:
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        *object = iid == IID_IUnknown ? this : nullptr;
        return *object ? S_OK : E_NOINTERFACE;
    }
    // Fixed counts and no delete: the object lives on the stack.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

TEST(ProcessState, EachItemIsGivenBackOnce) {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    Registered object;
    CLSID clsid;
    ASSERT_EQ(::CoCreateGuid(&clsid), S_OK);
    quillhost::ProcessState state;
    DWORD cookie = 0;
    ASSERT_EQ(::RegisterActiveObject(&object, clsid, ACTIVEOBJECT_WEAK, &cookie), S_OK);
    state.runningObjectCookie = cookie;
    state.instanceMutex = ::CreateMutexW(nullptr, FALSE, nullptr);

    // In the second round the exchanges find null and zero, so nothing is revoked or closed again.
    for (int round = 0; round < 2; ++round) {
        quillhost::RevokeRunningObject(state);
        quillhost::ReleaseInstanceMutex(state);
        EXPECT_EQ(state.instanceMutex.load(), nullptr);
        EXPECT_EQ(state.runningObjectCookie.load(), 0u);
        IUnknown* active = nullptr;
        EXPECT_TRUE(FAILED(::GetActiveObject(clsid, nullptr, &active)));
    }
    ::CoUninitialize();
}

}  // namespace
