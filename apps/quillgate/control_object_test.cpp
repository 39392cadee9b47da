// The control object through the DLL's class object, without registration or a page:
// aggregation, the safety options, the site and the arguments a page cannot be trusted with.
#include <objsafe.h>
#include <ocidl.h>
#include <windows.h>
#include <wrl/client.h>

#include <string>

#include <gtest/gtest.h>

#include "quillgate.h"  // generated from quillgate.idl
#include "util/unique_bstr.h"

// objsafe.h names no IID for __uuidof.
__CRT_UUID_DECL(IObjectSafety, 0xcb5bdc81, 0x93c1, 0x11cf, 0x8f, 0x20, 0x00, 0x80, 0x5f, 0x2c, 0xd0,
                0x64)

namespace {

using Microsoft::WRL::ComPtr;

// The Windows name of a file of the Linux build tree.
std::wstring BuiltFile(const wchar_t* linuxPath) {
    // Prefixes a drive and turns each slash into a backslash, so "/out/bin/quillgate.dll" becomes
    // "Z:\out\bin\quillgate.dll"; the build-tree macros passed in here are such paths.
    std::wstring path = std::wstring(L"Z:") + linuxPath;
    for (wchar_t& c : path) {
        if (c == L'/')
            c = L'\\';
    }
    return path;
}

// An outer object that only counts its references.
class Outer final : public IUnknown {
  public:
    // Refuses every interface and nulls the out pointer, so the tests can watch only the reference
    // count.
    STDMETHODIMP QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // AddRef and Release return the new count and never delete. The object lives on the stack and
    // starts at 1 for its own reference, so a count of 2 means the code under test holds exactly
    // one reference.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    ULONG refs = 1;
};

// Each test loads the DLL itself and takes its class factory from DllGetClassObject, so no
// registry entry is read.
class ControlObjectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // LoadLibraryW needs a Windows name for the build-tree path in QUILLGATE_DLL.
        module_ = ::LoadLibraryW(BuiltFile(QUILLGATE_DLL).c_str());
        ASSERT_NE(nullptr, module_);
        using GetClassObject = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);
        auto get = reinterpret_cast<GetClassObject>(
            reinterpret_cast<void*>(::GetProcAddress(module_, "DllGetClassObject")));
        ASSERT_NE(nullptr, get);
        // factory_ holds the only factory reference the tests use; every object is created through
        // it.
        ASSERT_EQ(S_OK, get(CLSID_VelmoraSvr, IID_PPV_ARGS(&factory_)));
    }
    void TearDown() override {
        // The factory reference is dropped first, so it is not held when the DLL is asked whether
        // it can unload.
        factory_.Reset();
        // SetUp may have stopped at an assertion before the DLL was loaded.
        if (module_) {
            using CanUnload = HRESULT(__stdcall*)();
            auto canUnload = reinterpret_cast<CanUnload>(
                reinterpret_cast<void*>(::GetProcAddress(module_, "DllCanUnloadNow")));
            EXPECT_EQ(S_OK, canUnload());  // every object of the test is gone
            ::FreeLibrary(module_);
        }
        ::CoUninitialize();
    }

    HMODULE module_ = nullptr;
    ComPtr<IClassFactory> factory_;
};

TEST_F(ControlObjectTest, AggregatedControlDelegatesToItsOuterObject) {
    Outer outer;
    ComPtr<IDispatch> refused;
    // Asking an aggregated object for anything but IUnknown must fail, because the outer object
    // needs the inner object's own unknown.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory_->CreateInstance(&outer, IID_PPV_ARGS(&refused)));
    IUnknown* inner = nullptr;
    // With IID_IUnknown the call succeeds and returns the inner object's nondelegating unknown,
    // which keeps its own count.
    ASSERT_EQ(S_OK,
              factory_->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)));
    IVelmoraSvr* control = nullptr;
    ASSERT_EQ(S_OK, inner->QueryInterface(IID_PPV_ARGS(&control)));
    // The reference taken by the QueryInterface went to Outer, raising its count from 1 to 2.
    EXPECT_EQ(2u, outer.refs);  // the interface's reference belongs to the outer object
    control->Release();
    EXPECT_EQ(1u, outer.refs);
    // The inner unknown's last reference ends the inner object, and Outer's count stays at 1.
    EXPECT_EQ(0u, inner->Release());
}

TEST_F(ControlObjectTest, SafetyOptionsAndSite) {
    ComPtr<IObjectSafety> safety;
    ASSERT_EQ(S_OK, factory_->CreateInstance(nullptr, IID_PPV_ARGS(&safety)));
    // The 9s are markers: the asserts below show that each call overwrote both outputs.
    DWORD supported = 9, enabled = 9;
    EXPECT_EQ(S_OK, safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled));
    // 3 is INTERFACESAFE_FOR_UNTRUSTED_CALLER (1) together with INTERFACESAFE_FOR_UNTRUSTED_DATA
    // (2); neither is enabled at first.
    EXPECT_EQ(3u, supported);
    EXPECT_EQ(0u, enabled);
    // The options are set through IID_IVelmoraSvr and read back through IID_IDispatch, so both
    // interfaces share one option state: mask 3, enabled 1.
    EXPECT_EQ(S_OK, safety->SetInterfaceSafetyOptions(IID_IVelmoraSvr, 3, 1));
    EXPECT_EQ(S_OK, safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled));
    EXPECT_EQ(1u, enabled);
    // Option 4 is outside the supported mask of 3, so the call is refused.
    EXPECT_EQ(E_FAIL, safety->SetInterfaceSafetyOptions(IID_IDispatch, 4, 4));
    EXPECT_EQ(E_NOINTERFACE, safety->SetInterfaceSafetyOptions(IID_IStream, 1, 1));
    EXPECT_EQ(E_NOINTERFACE, safety->GetInterfaceSafetyOptions(IID_IStream, &supported, &enabled));
    // Even on E_NOINTERFACE both outputs are written, as zero.
    EXPECT_EQ(0u, supported);
    EXPECT_EQ(0u, enabled);

    ComPtr<IObjectWithSite> withSite;
    ASSERT_EQ(S_OK, safety.As(&withSite));
    ComPtr<IUnknown> site;
    // With no site set, GetSite fails.
    EXPECT_EQ(E_FAIL, withSite->GetSite(IID_PPV_ARGS(&site)));
    Outer siteObject;
    EXPECT_EQ(S_OK, withSite->SetSite(&siteObject));
    // SetSite keeps a reference to the site: Outer goes from 1 to 2, and setting null gives it
    // back.
    EXPECT_EQ(2u, siteObject.refs);
    EXPECT_EQ(S_OK, withSite->SetSite(nullptr));
    EXPECT_EQ(1u, siteObject.refs);
}

TEST_F(ControlObjectTest, ArgumentsAPageCannotBeTrustedWith) {
    ComPtr<IVelmoraSvr> control;
    ASSERT_EQ(S_OK, factory_->CreateInstance(nullptr, IID_PPV_ARGS(&control)));
    util::UniqueBstr empty = util::UniqueBstr::Copy(L"");
    EXPECT_EQ(E_INVALIDARG, control->Init(nullptr, nullptr, 0));
    // A null first argument and an empty one both count as invalid.
    EXPECT_EQ(E_INVALIDARG, control->Init(empty.get(), nullptr, 0));
    util::UniqueBstr result;
    // A null query is an invalid argument, and a null result pointer is E_POINTER. The same query
    // with a result pointer then fails only because Init has not run.
    EXPECT_EQ(E_INVALIDARG, control->CallLocal(nullptr, result.put()));
    util::UniqueBstr query = util::UniqueBstr::Copy(L"method=core.GetFullVersion");
    EXPECT_EQ(E_POINTER, control->CallLocal(query.get(), nullptr));
    EXPECT_EQ(E_FAIL, control->CallLocal(query.get(), result.put()));  // not initialised
    EXPECT_EQ(E_POINTER, control->GetLocalSvrPort(nullptr));
    int port = 0;
    // Before Init there is no core port to report.
    EXPECT_EQ(E_FAIL, control->GetLocalSvrPort(&port));
    EXPECT_EQ(E_POINTER, control->GetCtlVersion(nullptr));
    // Run twice so a repeated call still answers with the same version; each answer is a new BSTR
    // that UniqueBstr frees.
    for (int twice = 0; twice < 2; ++twice) {
        util::UniqueBstr version;
        EXPECT_EQ(S_OK, control->GetCtlVersion(version.put()));
        EXPECT_EQ(L"15,0,0,0", version.view());
    }
    // UnInit succeeds even though Init never succeeded.
    EXPECT_EQ(S_OK, control->UnInit());
}

}  // namespace
