// The update's hand-over, timed: from the moment a COM client receives the hand-over event
// (type 3) of an update from version 7 to version 8 to the moment the quillhost that the
// updater started again answers its first /CallLocal with version 8. Also the time until
// the old process has ended. Each round uses a fresh installation and test server; no other
// quillhost may run in the prefix.
//
//   update_bench.exe [rounds]      default: 3
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "apps/quillhost/update_scenario_fixture.h"

namespace {

using namespace quillhost_test;

constexpr char kToken[] = "quillhost-update-bench-page";
constexpr char kDomain[] = "pages.test";

double Milliseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) /
           static_cast<double>(frequency.QuadPart);
}

LARGE_INTEGER Now() {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return now;
}

bool AnswersVersion8(int port) {
    return ReplyBody(
               HttpGet(port, "/CallLocal?method=core.GetFullVersion&main_wnd=0&api_sign=x")) ==
           update_scenario::kNewFullVersion;
}

bool Round(int round) {
    testsupport::TestHttpServer server;
    if (!server.Start())
        return false;
    Installation installation(BuiltFile(QUILLHOST_EXE));
    installation.Copy(BuiltFile(STATLOG_DLL), L"statlog.dll");
    installation.Copy(BuiltFile(SAMPLE_MODULE_DLL), L"sample.dll");
    installation.Write(L"wardenhive.ini", std::string("[common]\r\ndomain=") + kDomain + "\r\n");
    installation.Write(L"webpage\\offline.html", std::string("<html>") + kToken + "</html>");
    if (!update_scenario::InstallVersion7(installation, server, kDomain, kToken) ||
        !update_scenario::PublishVersion8(server, BuiltFile(QUILLHOST_EXE),
                                          BuiltFile(SAMPLE_MODULE_DLL), kDomain) ||
        installation.RunToEnd(L"/RegServer") != 0) {
        return false;
    }

    ChildProcess host;
    int oldPort = -1;
    if (!host.Start(Quoted(installation.Exe())) || !WaitUntil(20000, [&] {
            oldPort = FindServingPort(kToken);
            return oldPort > 0;
        })) {
        std::fprintf(stderr, "quillhost did not start\n");
        return false;
    }

    const std::wstring log = installation.Path(L"client.log");
    const std::wstring hold = installation.Path(L"client.hold");
    ChildProcess client;
    client.Start(Quoted(BuiltFile(CORE_CLIENT_EXE)) + L" " + Quoted(log) +
                 L" --find --advise --update --timeout 120000 --hold-file " + Quoted(hold));
    const bool handedOver = WaitUntil(
        120000, [&] { return ReadText(log).find("event core update 3 0\n") != std::string::npos; });
    const LARGE_INTEGER event = Now();
    bool ok = handedOver;
    double oldEndedMs = -1, answeredMs = -1;
    if (ok) {
        ok = host.Wait(30000);
        oldEndedMs = Milliseconds(event, Now());
    }
    int polls = 0;
    int port = -1;
    if (ok) {
        // The new process most likely takes the port the old one gave up; now and then
        // every port is asked.
        ok = WaitUntil(60000, [&] {
            if (AnswersVersion8(oldPort)) {
                port = oldPort;
                return true;
            }
            if (++polls % 20 == 0) {
                for (int candidate = 9090; candidate <= 9199; ++candidate) {
                    if (candidate != oldPort && AnswersVersion8(candidate)) {
                        port = candidate;
                        return true;
                    }
                }
            }
            return false;
        });
        answeredMs = Milliseconds(event, Now());
    }
    if (ok) {
        std::printf(
            "round %d: hand-over event -> old quillhost ended %.0f ms, -> first /CallLocal "
            "of the restarted quillhost answered (version 8, port %d) %.0f ms\n",
            round, oldEndedMs, port, answeredMs);
    } else {
        std::fprintf(stderr, "round %d: the update did not come through\n", round);
    }

    WriteText(hold, "");
    client.Wait(20000);
    EndRunningQuillhosts();
    installation.RunToEnd(L"/UnregServer");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    bool ok = true;
    for (int round = 1; round <= rounds; ++round)
        ok = Round(round) && ok;
    return ok ? 0 : 1;
}
