// Test support: a program folder holding a settings file, a manifest that lists the
// sample module under several names, copies of the test DLLs, and the recording telemetry
// library (which logs beside itself). Removed again when the
// fixture goes.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace bridge_test {

inline std::wstring BuiltFile(const char* linuxPath) {
    std::wstring path = L"Z:";
    for (const char* c = linuxPath; *c; ++c)
        path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return path;
}

class ModuleFolder {
  public:
    static constexpr wchar_t kTitle[] = L"QuillBridgeTestAutostart";

    ModuleFolder() {
        static std::atomic<int> counter{0};
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        name_ = L"bridge-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(counter++);
        dir_ = std::wstring(temp) + name_ + L"\\";
        std::filesystem::create_directories(dir_ + L"data");

        const std::wstring sample = BuiltFile(SAMPLE_MODULE_DLL);
        for (const wchar_t* copy : {L"vitalis.dll", L"escape.dll", L"surfmate.dll"}) {
            ::CopyFileW(sample.c_str(), (dir_ + copy).c_str(), FALSE);
        }
        ::CopyFileW(BuiltFile(PLAIN_LIBRARY_DLL).c_str(), (dir_ + L"plain.dll").c_str(), FALSE);
        ::CopyFileW(BuiltFile(STATLOG_DLL).c_str(), (dir_ + L"statlog.dll").c_str(), FALSE);
        Write(L"data\\vitalis.dat", "data");
        Write(L"readme.txt", "text");
        Write(L"wardenhive.ini", "[common]\r\ntitle=" + Narrow(kTitle) + "\r\n");
        Write(L"wardenhive.xml", Manifest());
    }
    ~ModuleFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ModuleFolder(const ModuleFolder&) = delete;
    ModuleFolder& operator=(const ModuleFolder&) = delete;

    // Ends in a backslash.
    const std::wstring& Dir() const { return dir_; }

  private:
    static std::string Narrow(const std::wstring& text) {
        return std::string(text.begin(), text.end());
    }

    static std::string File(int number, const std::string& path, int proxy) {
        return "<file" + std::to_string(number) + " path=\"" + path +
               "\" url=\"http://updates.test/" + path + "\" crc=\"\" proxy=\"" +
               std::to_string(proxy) + "\"/>";
    }
    static std::string Module(int number, const std::string& name, const std::string& files) {
        const std::string key = "module" + std::to_string(number);
        return "<" + key + " name=\"" + name + "\"><filelist>" + files + "</filelist></" + key +
               ">";
    }

    // vitalis and surfmate: the sample module (surfmate's library is its second file);
    // noexport: a library without Getproxy; absent: a library that is not there;
    // noproxy: no file marked as the library; escape: a library reached through "..";
    // broken: a module with a missing file; longpath: a file path too long for a path buffer.
    std::string Manifest() const {
        const std::string escape = "..\\" + Narrow(name_) + "\\escape.dll";
        return "<registry><info sign=\"s\" date=\"2026.12.01\" version=\"7\">"
               "<domainlist><domain1 name=\"pages.test\"/></domainlist><modulelist>" +
               Module(1, "vitalis", File(1, "vitalis.dll", 1) + File(2, "data\\vitalis.dat", 0)) +
               Module(2, "surfmate", File(1, "readme.txt", 0) + File(2, "surfmate.dll", 1)) +
               Module(3, "noexport", File(1, "plain.dll", 1)) +
               Module(4, "absent", File(1, "absent.dll", 1)) +
               Module(5, "noproxy", File(1, "vitalis.dll", 0)) +
               Module(6, "escape", File(1, escape, 1)) +
               Module(7, "broken", File(1, "readme.txt", 0) + File(2, "lost.dat", 0)) +
               Module(8, "longpath", File(1, std::string(MAX_PATH, 'x'), 0)) +
               "</modulelist></info></registry>";
    }

    void Write(const std::wstring& relative, const std::string& content) const {
        std::ofstream out(std::filesystem::path(dir_ + relative), std::ios::binary);
        out << content;
    }

    std::wstring name_;
    std::wstring dir_;
};

}  // namespace bridge_test
