// The server with the real dispatcher and context: a page's call reaches the core.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winsock2.h>

#include <string>

#include "bridge/local_web_server.h"
#include "testing/process_support/process_support.h"
#include "common/core_context.h"
#include "common/core_interfaces.h"
#include "util/com_object.h"
#include "bridge/free_port_fixture.h"
#include "util/strconv.h"
#include "util/unique_handle.h"

namespace {

// Creates or truncates the file and writes the text as raw bytes, with no terminator or byte-order
// mark. A failed open or write is not reported; only a later read of the file would show it.
void WriteFileText(const std::wstring& path, const std::string& text) {
    const util::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}


// The owner's side of events; the calls here raise none.
class CQuietOwner final
    : public util::ComObject<CQuietOwner, util::MultiThreaded, ICoreSvrEventsFire> {
  public:
    // Both methods accept anything and return S_OK, which gives the dispatcher built by Start an
    // owner it can call without side effects.
    STDMETHODIMP Notify(BSTR, BSTR, LONG, IUnknown*) override { return S_OK; }
    STDMETHODIMP OpenPage(BSTR, LONG*) override { return S_OK; }
};

// Runs curl of the Linux host (Wine starts Unix programs) through sh, which renames
// curl's output to outputFile once curl is done (Wine cannot wait on a Unix process).
// False where there is no such host, no curl, or no output within 20 s.
bool RunLinuxCurl(const std::string& arguments, const std::wstring& outputFile) {
    using UnixNameFunction = char*(CDECL*)(const wchar_t*);
    // wine_get_unix_file_name is looked up at run time. Where kernel32 lacks that export, the
    // function returns false before starting any process.
    const auto unixName = reinterpret_cast<UnixNameFunction>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName || ::GetFileAttributesW(L"Z:\\usr\\bin\\curl") == INVALID_FILE_ATTRIBUTES ||
        ::GetFileAttributesW(L"Z:\\bin\\sh") == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    char* unixOutput = unixName(outputFile.c_str());
    if (!unixOutput)
        return false;
    const std::string output(unixOutput);
    ::HeapFree(::GetProcessHeap(), 0, unixOutput);
    // curl writes to a .part file, which sh renames only once curl exits. A file under
    // outputFile's own name therefore means the whole reply is in it, and a partial download is
    // never picked up by the poll below.
    const std::string script = "curl -o '" + output + ".part' " + arguments + "; mv '" + output +
                               ".part' '" + output + "'";
    std::wstring commandLine = L"Z:\\bin\\sh -c \"" + util::AnsiToWide(script) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return false;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // 200 polls, 100 ms apart, make the 20 s limit.
    for (int waited = 0; waited < 200; ++waited) {
        if (::GetFileAttributesW(outputFile.c_str()) != INVALID_FILE_ATTRIBUTES)
            return true;
        ::Sleep(100);
    }
    return false;
}

// Reads until end of file or a failed read. A missing file gives the empty string, because the
// loop tests the handle before each read.
std::string ReadFileText(const std::wstring& path) {
    const util::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (file && ::ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        text.append(buffer, got);
    }
    return text;
}

// A program folder with a manifest and a "webpage" folder; removed when it goes.
struct ProgramFolder {
    ProgramFolder() {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        // The process id in the folder name keeps test processes running at the same time from
        // sharing a folder.
        dir = std::wstring(temp) + L"web_core_test_" + std::to_wstring(::GetCurrentProcessId()) +
              L"\\";
        ::CreateDirectoryW(dir.c_str(), nullptr);
        ::CreateDirectoryW((dir + L"webpage").c_str(), nullptr);
        // The manifest lists no domains or modules. The version text expected below joins its date
        // and version attributes with a dot.
        WriteFileText(dir + L"wardenhive.xml",
                      "<registry><info sign=\"s\" date=\"2026.12.01\" version=\"7\"><domainlist>"
                      "</domainlist><modulelist></modulelist></info></registry>");
        WriteFileText(dir + L"webpage\\offline.html", "offline");
    }
    // curl's output files are deleted here too, because RunLinuxCurl writes them into this folder.
    // Files are removed before their folders, since RemoveDirectoryW fails on a folder that is not
    // empty.
    ~ProgramFolder() {
        ::DeleteFileW((dir + L"curl.out").c_str());
        ::DeleteFileW((dir + L"curl.out.part").c_str());
        ::DeleteFileW((dir + L"webpage\\offline.html").c_str());
        ::RemoveDirectoryW((dir + L"webpage").c_str());
        ::DeleteFileW((dir + L"wardenhive.xml").c_str());
        ::RemoveDirectoryW(dir.c_str());
    }
    std::wstring dir;
};

TEST(LocalWebServerWithCore, AnswersCoreCallsAndServesTheProgramsWebpageFolder) {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    const ProgramFolder folder;
    const std::wstring& dir = folder.dir;
    {
        // Start serves the webpage folder under the context's module directory, which here is dir,
        // so /offline.html is the file written above.
        CCoreContext context(dir);
        ASSERT_TRUE(context.LoadInstalledManifest());
        Microsoft::WRL::ComPtr<CQuietOwner> owner;
        owner = util::Adopt(util::ComObjectFactory<CQuietOwner>::Create());
        // The server takes the first free port from base to base + 20.
        const int base = FreeLoopbackPort();
        CLocalWebServer server(base, base + 20);
        int port = 0;
        ASSERT_EQ(server.Start(&context, owner.Get(), &port), S_OK);

        const std::string text = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
        // A successful call returns the headers followed by the JSON text. An unknown method or
        // module leaves AnswerCallLocal with an empty string, so WriteReply sends the headers
        // alone.
        EXPECT_EQ(quillhost_test::HttpGet(port, "/CallLocal?method=core.GetFullVersion&main_wnd=1&api_sign=x"),
                  text + "\"2026.12.01.7\"");
        EXPECT_EQ(quillhost_test::HttpGet(port, "/CallLocal?method=core.GetAsynWorkFun"), text + "[]");
        EXPECT_EQ(quillhost_test::HttpGet(port, "/CallLocal?method=core.NoSuchMethod"), text);
        EXPECT_EQ(quillhost_test::HttpGet(port, "/CallLocal?method=nosuchmodule.Scan"), text);
        EXPECT_THAT(quillhost_test::HttpGet(port, "/offline.html"), ::testing::EndsWith("\r\n\r\noffline"));
        // curl speaks HTTP/1.1 and sends a Host header; -i shows the reply as it came.
        const std::wstring curlOutput = dir + L"curl.out";
        const bool curlRan =
            RunLinuxCurl("-s -i --max-time 10 'http://127.0.0.1:" + std::to_string(port) +
                             "/CallLocal?method=core.GetFullVersion&main_wnd=1'",
                         curlOutput);
        // The set-up installs curl: without it this check fails rather than pass unseen.
        EXPECT_TRUE(curlRan) << "curl of the Linux host gave no answer";
        if (curlRan) {
            EXPECT_EQ(ReadFileText(curlOutput), text + "\"2026.12.01.7\"");
        }
        // No call above left work running in the background. Stop then asks the dispatcher to shut
        // down its modules.
        EXPECT_FALSE(server.IsBusy());
        EXPECT_EQ(server.Stop(), S_OK);
    }
    ::WSACleanup();
}

}  // namespace
