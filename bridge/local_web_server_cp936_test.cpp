// Page text in the ANSI code page of a Chinese system (936), as the control's WinINet request
// carries it: raw bytes in the request line, through the real dispatcher to a local module.
// ctest runs this program in a Wine prefix of its own whose server started with
// LC_ALL=zh_CN.UTF-8.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bridge/free_port_fixture.h"
#include "bridge/local_web_server.h"
#include "bridge/module_folder_fixture.h"
#include "common/core_context.h"
#include "common/core_interfaces.h"
#include "util/com_object.h"

namespace {

class CQuietOwner final
    : public util::ComObject<CQuietOwner, util::MultiThreaded, ICoreSvrEventsFire> {
  public:
    STDMETHODIMP Notify(BSTR, BSTR, LONG, IUnknown*) override { return S_OK; }
    STDMETHODIMP OpenPage(BSTR, LONG*) override { return S_OK; }
};

std::string Exchange(int port, const std::string& request) {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const DWORD timeoutMs = 10000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                 sizeof(timeoutMs));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = ::htons(static_cast<u_short>(port));
    server.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(s, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0) {
        ::send(s, request.data(), static_cast<int>(request.size()), 0);
        char buffer[4096];
        for (int got; (got = ::recv(s, buffer, sizeof(buffer), 0)) > 0;)
            reply.append(buffer, got);
    }
    ::closesocket(s);
    return reply;
}

TEST(LocalWebServerCodePage936, ChineseTextInTheRequestLineReachesTheModule) {
    ASSERT_EQ(::GetACP(), 936u) << "the prefix's server must run with LC_ALL=zh_CN.UTF-8";
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    {
        const bridge_test::ModuleFolder folder;
        // Saved by an editor that writes the UTF-8 byte-order mark: still the manifest.
        const std::filesystem::path manifest = folder.Dir() + L"wardenhive.xml";
        std::string text;
        {
            std::ifstream in(manifest, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::ofstream(manifest, std::ios::binary | std::ios::trunc) << "\xEF\xBB\xBF" << text;

        CCoreContext context(folder.Dir());
        ASSERT_TRUE(context.LoadInstalledManifest());
        Microsoft::WRL::ComPtr<CQuietOwner> owner;
        owner = util::Adopt(util::ComObjectFactory<CQuietOwner>::Create());
        const int base = FreeLoopbackPort();
        CLocalWebServer server(base, base + 20);
        int port = 0;
        ASSERT_EQ(server.Start(&context, owner.Get(), &port), S_OK);

        // 中文 is D6 D0 CE C4 in code page 936. The module echoes the parameter string it
        // received; the reply carries it back in the same code page.
        const std::string chinese = "\xD6\xD0\xCE\xC4";
        const std::string query = "method=vitalis.Echo&x=" + chinese + "&main_wnd=1&api_sign=s";
        EXPECT_EQ(Exchange(port, "GET /CallLocal?" + query + " HTTP/1.0\r\n\r\n"),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n\"" + query + "\"");
        EXPECT_EQ(server.Stop(), S_OK);
    }
    ::WSACleanup();
}

}  // namespace
