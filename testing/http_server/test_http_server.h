// Starts the loopback test HTTP server (test_http_server.py, run by the Linux
// python3) for a test, serving a fresh folder, and reads back what it received.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct RecordedRequest {
    std::string path;  // with its query, as sent
    std::string range;
    std::string ifModifiedSince;
};

// One module of a newer version that the server offers: its name and its files, which
// lie in the served folder ("/" between folders).
struct ReleaseModule {
    std::string name;
    std::vector<std::string> files;
};

class TestHttpServer {
  public:
    TestHttpServer();   // creates an empty work folder; Start launches the server
    ~TestHttpServer();  // stops the server and deletes the work folder
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    bool Start();
    void Stop();

    unsigned short Port() const { return port_; }
    std::string Url(const std::string& path) const;           // path starts with '/'
    const std::wstring& WorkDir() const { return workDir_; }  // ends with a backslash
    std::wstring RootDir() const { return workDir_ + L"root\\"; }

    // Puts a file into the served folder.
    bool AddFile(const std::string& name, const std::string& content) const;
    // Offers a newer version: "/wardenhive.xml" then answers its manifest, with urls on this
    // server and the CRC texts of the served files (add the files with AddFile).
    bool AddRelease(const std::string& date, const std::string& version,
                    const std::vector<std::string>& domains,
                    const std::vector<ReleaseModule>& modules) const;
    // Makes a publisher's key with the signing tool (scripts/sign_update.py); releases
    // offered from then on are signed with it. The public key as 128 hex digits, empty when
    // the tool failed.
    std::string MakeSigningKey();
    // Replaces the misbehaviour rules (JSON text, see test_http_server.py).
    bool SetRules(const std::string& json) const;
    std::vector<RecordedRequest> Requests() const;
    // Bytes written to clients so far: status lines, headers and bodies of every answer.
    int64_t BytesSent() const;

  private:
    std::wstring workDir_;
    std::string signingKey_;  // Unix path of the private key; empty: releases are unsigned
    bool running_ = false;
    unsigned short port_ = 0;
};

// Bytes whose value depends on their position, for checking ranges land in place.
std::string PatternBytes(size_t size);
// The whole content of a file, or an empty string when it cannot be read.
std::string ReadWholeFile(const std::wstring& path);
bool FileExists(const std::wstring& path);
// Makes link a Linux symbolic link to target (with the Linux "ln"), which the program
// sees as a reparse point; false when the link did not appear.
bool CreateLinuxSymlink(const std::wstring& target, const std::wstring& link);

}  // namespace testsupport
