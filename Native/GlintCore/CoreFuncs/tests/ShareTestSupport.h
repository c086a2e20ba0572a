// What the share, account, volume and destination tests share: an installation
// folder whose "CoreFuncs" module log writes every level (so that a test can
// look for what must, and must not, have reached a log line), connection
// records, the questions a test asks the share-connection layer, and a record
// of the waits the code under test asked for instead of sleeping.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Files.h"
#include "InstallEnvironment.h"
#include "NetConnInfo.h"
#include "Registry.h"
#include "ShareConnections.h"
#include "TestSupport.h"
#include "Text.h"

namespace share_test {

using nox_test::kProductKey;

// The installation of a CoreFuncs test program, its log at level 4, with
// "Configuration" for the files kept there. Register it once per test program:
//   auto* const g_env = ::testing::AddGlobalTestEnvironment(new share_test::InstallEnvironment);
class InstallEnvironment : public nox_test::InstallEnvironment {
public:
    InstallEnvironment() : nox_test::InstallEnvironment(L"CoreFuncs", Configuration::kMade) {}
};

inline std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every byte of every module log written so far (read past any fault-injecting
// files layer a test may have put in place).
inline std::string AllLogText() {
    std::string all;
    std::vector<plat::DirEntry> entries;
    // a missing folder lists nothing
    (void)plat::HostFs().List(plat::FromUtf8(InstallEnvironment::install + "/Logs"), &entries);
    for (const plat::DirEntry& e : entries)
        all += ReadHost(InstallEnvironment::install + "/Logs/" + plat::ToUtf8(e.name));
    return all;
}

// True when a log line holds text, in the log's UTF-16 or in UTF-8.
inline bool LogsContain(const std::wstring& text) {
    const std::string all = AllLogText();
    return all.find(plat::ToUtf16LeBytes(text)) != std::string::npos ||
           all.find(plat::ToUtf8(text)) != std::string::npos;
}

// Fails the test for every secret that reached a log line.
inline void ExpectNotLogged(std::initializer_list<std::wstring> secrets) {
    for (const std::wstring& secret : secrets) EXPECT_FALSE(LogsContain(secret)) << "logged: " << plat::ToUtf8(secret);
}

inline NET_CONN_INFO Record(const std::wstring& domain, const std::wstring& user, const std::wstring& password,
                            const std::wstring& path) {
    NET_CONN_INFO info;
    ZeroNetConnInfo(info);
    SetNetConnField(info.szDomain, domain);
    SetNetConnField(info.szUserName, user);
    SetNetConnField(info.szPassword, password);
    SetNetConnField(info.szDestPath, path);
    return info;
}

// The user a connection (a share path or a drive letter) was made for; empty
// when there is no such connection.
inline std::wstring UserOf(const std::wstring& name) {
    wchar_t buf[260];
    DWORD len = 260;
    return WNetGetUserW(name.c_str(), buf, &len) == ERROR_SUCCESS ? std::wstring(buf) : std::wstring();
}

// The system partition the boot checks read from the registry (null: none).
inline void SetSystemPartition(const wchar_t* device) {
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\Setup"));
    if (device)
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key.get(), L"SystemPartition", device));
    else
        RegDeleteValueW(key.get(), L"SystemPartition");
}

// The waits the code asked for, recorded instead of slept: install Record as
// the wait function, read them back with Take. Safe across threads.
class WaitLog {
public:
    static void Record(DWORD ms) {
        std::lock_guard<std::mutex> g(Lock());
        Waits().push_back(ms);
    }
    static std::vector<DWORD> Take() {
        std::lock_guard<std::mutex> g(Lock());
        std::vector<DWORD> w;
        w.swap(Waits());
        return w;
    }

private:
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<DWORD>& Waits() {
        static std::vector<DWORD> w;
        return w;
    }
};

}  // namespace share_test
