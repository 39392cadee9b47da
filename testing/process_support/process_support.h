// Support for the programs that drive real quillhost processes (the integration tests and
// the benchmark): a throw-away installation folder, child processes that never outlive
// their owner, plain HTTP/1.0 requests to the loopback server, and the tray window of a
// given process.
#pragma once

#include <windows.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "util/process_list.h"
#include "util/unique_handle.h"

namespace quillhost_test {

// "Z:\..." for a file of the Linux build tree.
std::wstring BuiltFile(const char* linuxPath);
std::wstring Quoted(const std::wstring& text);

// A file's whole content (empty when it cannot be read) and writing one (folders created).
std::string ReadText(const std::wstring& path);
bool WriteText(const std::wstring& path, const std::string& content);

// Polls until done() holds or timeoutMs passed; returns done()'s last answer.
template <typename Done>
bool WaitUntil(DWORD timeoutMs, Done&& done) {
    const DWORD start = ::GetTickCount();
    while (!done()) {
        if (::GetTickCount() - start >= timeoutMs)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A started program. Its standard handles go to NUL, so nothing it starts (a COM server
// included) holds a pipe of ours open. The destructor ends it if it still runs.
class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&&) = default;
    ChildProcess& operator=(ChildProcess&&) = default;

    bool Start(const std::wstring& commandLine);
    // True when the process ended within timeoutMs; its exit code is then in ExitCode().
    bool Wait(DWORD timeoutMs);
    bool Running() const;
    DWORD ExitCode() const;
    DWORD Id() const { return id_; }
    HANDLE Handle() const { return process_.get(); }
    void Kill();

  private:
    util::UniqueHandle process_;
    DWORD id_ = 0;
};

// Ids of the processes of this Wine prefix whose program file has this name.
using util::ProcessesNamed;
// Ends every process with one of these program names (the last resort of a tear-down).
void KillProcessesNamed(std::initializer_list<const wchar_t*> exeNames);

// The whole reply to "GET target HTTP/1.0" on 127.0.0.1:port; empty when nothing answered.
std::string HttpGet(int port, const std::string& target);
// The whole reply to a request sent as it stands, on a connection of its own; empty when
// nothing answered.
std::string HttpExchange(int port, const std::string& request);
// The body of a reply (what follows the blank line); empty when there is none.
std::string ReplyBody(const std::string& reply);
// The loopback port (9090 to 9199, or 9500) whose /offline.html contains token; -1 if none.
int FindServingPort(const std::string& token);
// The first of 9090 to 9199 where nothing listens: the port a starting quillhost will take.
int FirstFreePort();

// The tray window of the process with this id, or null.
HWND TrayWindowOf(DWORD processId);
// Starts quillhost with this command line and waits until its tray window exists and its
// loopback server answers with token (FindServingPort): the port, or -1 after timeoutMs.
int StartServingQuillhost(ChildProcess& host, const std::wstring& commandLine,
                          const std::string& token, DWORD timeoutMs = 20000);
// Asks every running quillhost to end through its tray window's quit message, the way the
// program ends itself, and waits up to timeoutMs; true when none is left.
bool EndRunningQuillhosts(DWORD timeoutMs = 15000);

// One module of a manifest: its name and files (path, url, crc, proxy).
struct ManifestFile {
    std::string path;
    std::string url;
    std::string crc;
    int proxy = 0;
};
struct ManifestModule {
    std::string name;
    std::vector<ManifestFile> files;
};
std::string ManifestXml(const std::string& version, const std::vector<std::string>& domains,
                        const std::vector<ManifestModule>& modules);

// A program folder in the temp directory with a copy of a quillhost build, removed again
// with everything in it when the object goes.
class Installation {
  public:
    // program: the quillhost build to install as quillhost.exe.
    explicit Installation(const std::wstring& program);
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const std::wstring& Dir() const { return dir_; }  // ends in a backslash
    std::wstring Exe() const { return dir_ + L"quillhost.exe"; }
    std::wstring Path(const std::wstring& relative) const { return dir_ + relative; }
    bool Write(const std::wstring& relative, const std::string& content) const;
    bool Copy(const std::wstring& from, const std::wstring& relative) const;

    // Runs quillhost.exe with these arguments and returns its exit code (~0u when it did
    // not end within timeoutMs).
    DWORD RunToEnd(const std::wstring& arguments, DWORD timeoutMs = 30000) const;

  private:
    std::wstring dir_;
};

}  // namespace quillhost_test
