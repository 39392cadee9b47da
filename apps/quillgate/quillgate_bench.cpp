// CallLocal from page script (JScript -> control -> WinINet -> quillhost -> core method and
// back) beside the same requests sent by a plain WinINet loop in the same page process, and
// the time of a complete Init on a running core. It installs quillhost with the control in
// a throw-away folder, starts quillhost, and runs the benchmark page in the test browser.
// No other quillhost may run in the prefix.
//
//   quillgate_bench.exe [calls] [rounds]      defaults: 1000 calls, 3 rounds
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/process_support/process_support.h"
#include "tray/tray_window_ids.h"

namespace {

using namespace quillhost_test;

constexpr char kToken[] = "quillgate-bench-page";

using ServerEntry = HRESULT(__stdcall*)();
HRESULT CallDllEntry(const std::wstring& dll, const char* name) {
    HMODULE module = ::LoadLibraryW(dll.c_str());
    if (!module)
        return E_FAIL;
    auto entry =
        reinterpret_cast<ServerEntry>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    const HRESULT hr = entry ? entry() : E_FAIL;
    ::FreeLibrary(module);
    return hr;
}

double Figure(const std::string& log, const std::string& prefix) {
    const size_t at = ("\n" + log).find("\n" + prefix);
    return at == std::string::npos ? -1 : atof(log.c_str() + at + prefix.size());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int calls = argc > 1 ? _wtoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? _wtoi(argv[2]) : 3;
    Installation installation(BuiltFile(QUILLHOST_EXE));
    installation.Copy(BuiltFile(STATLOG_DLL), L"statlog.dll");
    installation.Copy(BuiltFile(SAMPLE_MODULE_DLL), L"sample.dll");
    installation.Copy(BuiltFile(QUILLGATE_DLL), L"quillgate.dll");
    installation.Write(L"wardenhive.ini", "[common]\r\ndomain=pages.test\r\ntitle=Bench\r\n");
    installation.Write(
        L"wardenhive.xml",
        ManifestXml("7", {"pages.test"},
                    {{"sample", {{"sample.dll", "http://updates.test/sample.dll", "", 1}}}}));
    installation.Write(L"webpage\\offline.html",
                       std::string("<html><body>") + kToken + "</body></html>");
    if (installation.RunToEnd(L"/RegServer") != 0 ||
        FAILED(CallDllEntry(installation.Path(L"quillgate.dll"), "DllRegisterServer"))) {
        fprintf(stderr, "registration failed\n");
        return 1;
    }
    ChildProcess host;
    const int port = StartServingQuillhost(host, Quoted(installation.Exe()), kToken);
    int code = 0;
    if (port <= 0) {
        fprintf(stderr, "quillhost did not start\n");
        code = 1;
    }
    printf("%-8s %12s %18s %18s\n", "round", "Init ms", "control calls/s", "plain calls/s");
    for (int round = 1; code == 0 && round <= rounds; ++round) {
        const std::wstring log = installation.Path(L"bench" + std::to_wstring(round) + L".log");
        ChildProcess page;
        const std::wstring options = L" --set rounds=" + std::to_wstring(calls);
        if (!page.Start(Quoted(BuiltFile(PAGE_HOST_EXE)) + L" " + Quoted(log) + L" " +
                        Quoted(BuiltFile(BENCH_PAGE)) + options) ||
            !page.Wait(600000) || page.ExitCode() != 0) {
            fprintf(stderr, "the benchmark page failed:\n%s\n", ReadText(log).c_str());
            code = 1;
            break;
        }
        const std::string text = ReadText(log);
        const std::string callsText = std::to_string(calls);
        const double controlMs = Figure(text, "control calls " + callsText + " ms ");
        const double plainMs = Figure(text, "plain calls " + callsText + " ms ");
        printf("%-8d %12.0f %18.0f %18.0f\n", round, Figure(text, "init ms "),
               controlMs > 0 ? calls * 1000.0 / controlMs : 0.0,
               plainMs > 0 ? calls * 1000.0 / plainMs : 0.0);
    }
    if (HWND tray = TrayWindowOf(host.Id()))
        ::PostMessageW(tray, tray::WM_APPQUIT, 0, 0);
    host.Wait(15000);
    CallDllEntry(installation.Path(L"quillgate.dll"), "DllUnregisterServer");
    installation.RunToEnd(L"/UnregServer");
    return code;
}
