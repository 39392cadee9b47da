// quillhost start-up and memory at rest, beside a program that only runs a message loop.
//
// For each round it starts quillhost from a fresh installation (settings, manifest, the
// sample module and the recording telemetry library), measures the time from process
// creation to the first answered /CallLocal, lets the process settle, reads its working
// set and private bytes, and ends it through the tray's exit item. The same memory figures
// are read for minimal_loop.exe. No other quillhost may run in the prefix (the instance
// mutex would make the benchmark's one leave at once).
//
//   quillhost_bench.exe [rounds] [settle-ms]      defaults: 5 rounds, 3000 ms
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/process_support/process_support.h"

namespace {

using namespace quillhost_test;

constexpr char kToken[] = "quillhost-bench-page";
constexpr char kVersionReply[] = "\"2026.12.01.4242\"";

struct Memory {
    double workingSetMiB = 0;
    double privateMiB = 0;
};

struct Figures {
    std::vector<double> firstAnswerMs;
    std::vector<double> workingSetMiB;
    std::vector<double> privateMiB;
};

double Milliseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) /
           static_cast<double>(frequency.QuadPart);
}

bool ReadMemory(HANDLE process, Memory& memory) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof(counters);
    if (!::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof(counters))) {
        return false;
    }
    memory.workingSetMiB = static_cast<double>(counters.WorkingSetSize) / (1024.0 * 1024.0);
    // Wine leaves PrivateUsage at 0 for other processes; its PagefileUsage is the process's
    // anonymous resident memory, which is what Windows counts there too.
    const SIZE_T privateBytes = std::max(counters.PrivateUsage, counters.PagefileUsage);
    memory.privateMiB = static_cast<double>(privateBytes) / (1024.0 * 1024.0);
    return true;
}

void Prepare(const Installation& installation) {
    installation.Copy(BuiltFile(STATLOG_DLL), L"statlog.dll");
    installation.Copy(BuiltFile(SAMPLE_MODULE_DLL), L"sample.dll");
    installation.Write(L"wardenhive.ini", "[common]\r\ndomain=pages.test\r\ntitle=Bench\r\n");
    installation.Write(
        L"wardenhive.xml",
        ManifestXml("4242", {"pages.test"},
                    {{"sample", {{"sample.dll", "http://updates.test/sample.dll", "", 1}}}}));
    installation.Write(L"webpage\\offline.html", kToken);
}

// One start of quillhost; false when it did not answer or its memory could not be read.
bool MeasureQuillhost(const Installation& installation, DWORD settleMs, Figures& figures) {
    const int port = FirstFreePort();
    ChildProcess host;
    LARGE_INTEGER started;
    ::QueryPerformanceCounter(&started);
    if (!host.Start(Quoted(installation.Exe())))
        return false;
    LARGE_INTEGER answered{};
    const bool up = WaitUntil(30000, [&] {
        if (!host.Running())
            return true;
        const std::string body =
            ReplyBody(HttpGet(port, "/CallLocal?method=core.GetFullVersion&main_wnd=0&api_sign=x"));
        ::QueryPerformanceCounter(&answered);
        return body == kVersionReply;
    });
    if (!up || !host.Running()) {
        std::fprintf(stderr, "quillhost did not answer on port %d\n", port);
        return false;
    }
    figures.firstAnswerMs.push_back(Milliseconds(started, answered));

    ::Sleep(settleMs);
    Memory memory;
    if (!ReadMemory(host.Handle(), memory))
        return false;
    figures.workingSetMiB.push_back(memory.workingSetMiB);
    figures.privateMiB.push_back(memory.privateMiB);

    if (HWND tray = TrayWindowOf(host.Id()))
        ::PostMessageW(tray, WM_COMMAND, 105, 0);
    if (!host.Wait(15000))
        std::fprintf(stderr, "quillhost did not leave; ended by force\n");
    return true;
}

bool MeasureMinimalLoop(DWORD settleMs, Figures& figures) {
    ChildProcess program;
    if (!program.Start(Quoted(BuiltFile(MINIMAL_LOOP_EXE))))
        return false;
    ::Sleep(settleMs);
    Memory memory;
    const bool read = ReadMemory(program.Handle(), memory);
    if (read) {
        figures.workingSetMiB.push_back(memory.workingSetMiB);
        figures.privateMiB.push_back(memory.privateMiB);
    }
    program.Kill();
    return read;
}

struct Summary {
    double median = 0;
    double low = 0;
    double high = 0;
};

Summary Summarise(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

void PrintRow(const char* what, const std::vector<double>& values, const char* unit) {
    const Summary s = Summarise(values);
    std::printf("  %-38s %9.1f %s   (min %.1f, max %.1f, n=%zu)\n", what, s.median, unit, s.low,
                s.high, values.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const DWORD settleMs = argc > 2 ? static_cast<DWORD>(std::atoi(argv[2])) : 3000;
    if (!ProcessesNamed(L"quillhost.exe").empty()) {
        std::fprintf(stderr, "a quillhost runs in this prefix already: end it first\n");
        return 2;
    }

    Installation installation(BuiltFile(QUILLHOST_EXE));
    Prepare(installation);
    Figures quillhost;
    Figures minimal;
    for (int round = 0; round < rounds; ++round) {
        if (!MeasureQuillhost(installation, settleMs, quillhost))
            return 1;
        if (!MeasureMinimalLoop(settleMs, minimal))
            return 1;
    }

    std::printf("quillhost under Wine, %d rounds, memory read %lu ms after the first answer\n",
                rounds, static_cast<unsigned long>(settleMs));
    PrintRow("process start to first /CallLocal reply", quillhost.firstAnswerMs, "ms ");
    PrintRow("quillhost working set", quillhost.workingSetMiB, "MiB");
    PrintRow("quillhost private bytes", quillhost.privateMiB, "MiB");
    PrintRow("minimal message loop working set", minimal.workingSetMiB, "MiB");
    PrintRow("minimal message loop private bytes", minimal.privateMiB, "MiB");
    return 0;
}
