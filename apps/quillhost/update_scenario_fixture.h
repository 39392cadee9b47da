// An update from version 7 to version 8 as the integration test and the benchmark run it:
// the server offers version 8, which changes quillhost.exe (the built program with bytes
// appended), held.dat and the page archive, adds the module "extra" and keeps sample.dll.
#pragma once

#include <windows.h>

#include <string>

#include "apps/patchwright/zip_fixture.h"
#include "testing/http_server/test_http_server.h"
#include "testing/process_support/process_support.h"

namespace update_scenario {

constexpr char kOldFullVersion[] = "\"2026.12.01.7\"";
constexpr char kNewFullVersion[] = "\"2026.12.13.8\"";
// Unique to this process: other programs on the machine may serve a version 8 of their own.
inline const std::string kNewPageToken =
    "quillhost-page-of-version-8-" + std::to_string(::GetCurrentProcessId());

inline std::string Page(const std::string& token) {
    return ziptest::Archive({{"offline.html", "<html><body>" + token + "</body></html>"},
                             {"img/logo.txt", "logo of " + token}});
}

inline std::string NewQuillhost(const std::wstring& builtQuillhost) {
    return quillhost_test::ReadText(builtQuillhost) + "version 8";
}

// Puts version 8 on the server.
inline bool PublishVersion8(const testsupport::TestHttpServer& server,
                            const std::wstring& builtQuillhost, const std::wstring& sampleDll,
                            const std::string& domain) {
    return server.AddFile("quillhost.exe", NewQuillhost(builtQuillhost)) &&
           server.AddFile("webpage.dat", Page(kNewPageToken)) &&
           server.AddFile("sample.dll", quillhost_test::ReadText(sampleDll)) &&
           server.AddFile("held.dat", "held 8") && server.AddFile("extra.dat", "extra 8") &&
           server.AddRelease("2026.12.13", "8", {domain},
                             {{"internal_dat", {"wardenhive.xml"}},
                              {"core", {"quillhost.exe", "webpage.dat"}},
                              {"extra", {"extra.dat"}},
                              {"held", {"held.dat"}},
                              {"sample", {"sample.dll"}}});
}

// Version 7 in an installation that already holds quillhost.exe and sample.dll: its
// manifest (whose own entry points at the server), page archive and held.dat.
inline bool InstallVersion7(const quillhost_test::Installation& installation,
                            const testsupport::TestHttpServer& server, const std::string& domain,
                            const std::string& pageToken) {
    using quillhost_test::ManifestXml;
    const std::string manifest =
        ManifestXml("7", {domain},
                    {{"internal_dat", {{"wardenhive.xml", server.Url("/wardenhive.xml"), "1", 0}}},
                     {"core",
                      {{"quillhost.exe", server.Url("/quillhost.exe"), "", 0},
                       {"webpage.dat", server.Url("/webpage.dat"), "", 0}}},
                     {"held", {{"held.dat", server.Url("/held.dat"), "", 0}}},
                     {"sample", {{"sample.dll", server.Url("/sample.dll"), "", 0}}}});
    return installation.Write(L"wardenhive.xml", manifest) &&
           installation.Write(L"webpage.dat", Page(pageToken)) &&
           installation.Write(L"held.dat", "held 7");
}

}  // namespace update_scenario
