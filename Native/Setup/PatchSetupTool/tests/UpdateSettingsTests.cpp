// The settings file over real INI files: the reading rules as tables, what a
// save writes and leaves, the proxy password through the installation's
// CoreApi (never logged), the update core reading what the utility wrote,
// and a save killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <random>

#include "CoreApiDestinations.h"
#include "HomeFixture.h"
#include "Ini.h"
#include "SignedImages.h"
#include "UpdateSettings.h"

namespace {

using namespace patchsetup;

class Settings : public patchsetup_test::Home {
protected:
    void Write(const std::string& text) const { nox_test::WriteHostFile(SettingsHost(), text); }
    std::wstring File() const { return SettingsFilePath(); }
    std::wstring Value(const wchar_t* section, const wchar_t* key) const {
        return plat::GetPrivateProfileString(section, key, L"<none>", File());
    }
};

TEST_F(Settings, FlagsAndPortsAsTheyRead) {
    const struct {
        const char* useProxy;  // null: no key
        bool expected;
    } flags[] = {{"Yes", true}, {"TRUE", true}, {"1", true},     {"on", false},
                 {"2", false},  {"", false},    {nullptr, false}};
    for (const auto& f : flags) {
        Write(std::string("[ProxySettings]\r\n") + (f.useProxy ? std::string("UseProxy=") + f.useProxy + "\r\n" : "") +
              "ProxyRequireAuth=" + (f.useProxy ? f.useProxy : "") + "\r\nProxyPort=70000\r\n");
        UpdateSettings s;
        ASSERT_EQ(0, ReadUpdateSettings(File(), &s));
        EXPECT_EQ(f.expected, s.useProxy) << (f.useProxy ? f.useProxy : "missing");
        EXPECT_EQ(f.expected, s.proxyRequireAuth) << (f.useProxy ? f.useProxy : "missing");
        EXPECT_EQ(4464, s.proxyPort);  // 16 bits kept
    }
    Write(
        "[DownloadServer]\r\nServerType=1\r\nServerCount=2\r\n[StagingServer#1]\r\nServerName=a.example\r\n"
        "ServerPort=70000\r\n[StagingServer#2]\r\nServerName=b\r\n[ProxySettings]\r\nUseProxy=1\r\nProxyServer=p\r\n");
    UpdateSettings s;
    ASSERT_EQ(0, ReadUpdateSettings(File(), &s));
    EXPECT_EQ(1, s.serverType);
    ASSERT_EQ(2u, s.stagingServers.size());
    EXPECT_EQ(L"a.example", s.stagingServers[0].serverName);
    EXPECT_EQ(4464, s.stagingServers[0].serverPort);
    EXPECT_EQ(0, s.stagingServers[1].serverPort);
    EXPECT_FALSE(s.useProxy) << "the proxy is not read for staging servers";
    EXPECT_EQ(L"", s.proxyServer);
    Write("[DownloadServer]\r\nServerType=1\r\nServerCount=0\r\n");
    ASSERT_EQ(0, ReadUpdateSettings(File(), &s));
    EXPECT_TRUE(s.stagingServers.empty());
}

TEST_F(Settings, AMissingFileGivesTheDefaultsAndIsNeverMade) {
    UpdateSettings s;
    s.serverType = 1;
    EXPECT_EQ(1, ReadUpdateSettings(File(), &s));
    EXPECT_EQ(0, s.serverType);
    EXPECT_EQ(1, WriteUpdateSettings(File(), s));
    EXPECT_FALSE(std::filesystem::exists(SettingsHost()));
}

TEST_F(Settings, ASaveWritesTheRecordAndLeavesTheRest) {
    Write(
        "[DEBUG]\r\nDebugLevel=4\r\n[DownloadServer]\r\nServerType=1\r\nServerCount=3\r\nProtocol=HTTP\r\n"
        "[StagingServer#1]\r\nServerName=one\r\n[StagingServer#2]\r\nServerName=two\r\n"
        "[StagingServer#3]\r\nServerName=three\r\n[Schedule]\r\nAutoDownload=1\r\n");
    UpdateSettings s;
    ASSERT_EQ(0, ReadUpdateSettings(File(), &s));
    s.stagingServers = {{L"solo", 0}};
    ASSERT_EQ(0, WriteUpdateSettings(File(), s));
    EXPECT_EQ(L"1", Value(L"DownloadServer", L"ServerType"));
    EXPECT_EQ(L"1", Value(L"DownloadServer", L"ServerCount"));
    EXPECT_EQ(L"HTTP", Value(L"DownloadServer", L"Protocol"));
    EXPECT_EQ(L"solo", Value(L"StagingServer#1", L"ServerName"));
    EXPECT_EQ(L"", Value(L"StagingServer#1", L"ServerPort"));  // port 0: empty
    EXPECT_EQ(L"two", Value(L"StagingServer#2", L"ServerName"));
    EXPECT_EQ(L"three", Value(L"StagingServer#3", L"ServerName"));
    EXPECT_EQ(L"4", Value(L"DEBUG", L"DebugLevel"));
    EXPECT_EQ(L"1", Value(L"Schedule", L"AutoDownload"));
    // The staging file's empty proxy is written as such.
    for (const wchar_t* key : {L"ProxyServer", L"ProxyPort", L"ProxyUserName", L"ProxyPassword"})
        EXPECT_EQ(L"", Value(L"ProxySettings", key)) << plat::ToUtf8(key);
    EXPECT_EQ(L"0", Value(L"ProxySettings", L"UseProxy"));
    EXPECT_EQ(L"0", Value(L"ProxySettings", L"ProxyRequireAuth"));
}

TEST_F(Settings, TheProxyPasswordGoesThroughCoreApiAndIsNeverLogged) {
    Write("[DownloadServer]\r\nServerType=0\r\n");
    UpdateSettings s = patchsetup_test::Proxy(L"proxy.example", 3128, L"x");
    ASSERT_EQ(0, WriteUpdateSettings(File(), s));
    const std::wstring stored = Value(L"ProxySettings", L"ProxyPassword");
    EXPECT_FALSE(stored.empty());
    EXPECT_NE(L"x", stored);
    UpdateSettings back;
    ASSERT_EQ(0, ReadUpdateSettings(File(), &back));
    EXPECT_EQ(L"x", back.proxyPassword.str());
    EXPECT_EQ(3128, back.proxyPort);

    s.proxyPassword.Assign(L"Pr0xy-s3cret");
    ASSERT_EQ(0, WriteUpdateSettings(File(), s));
    ASSERT_EQ(0, ReadUpdateSettings(File(), &back));
    EXPECT_EQ(L"Pr0xy-s3cret", back.proxyPassword.str());
    EXPECT_EQ(std::string::npos, nox_test::ReadHostFile(SettingsHost()).find("Pr0xy-s3cret"));
    EXPECT_EQ(std::string::npos, Log().find("Pr0xy-s3cret"));
}

TEST_F(Settings, WithoutCoreApiNoPasswordIsStoredAndTheStoredOneStays) {
    // A password stored before, enciphered by CoreApi's own export.
    DWORD size = 0;
    (void)QxEncryptString(L"Old-p4ss", nullptr, &size);
    std::wstring stored(size + 1, L'\0');
    ASSERT_TRUE(QxEncryptString(L"Old-p4ss", stored.data(), &size));
    stored.resize(std::wcslen(stored.c_str()));
    Write(
        "[DownloadServer]\r\nServerType=0\r\n[ProxySettings]\r\nUseProxy=1\r\nProxyServer=proxy.example\r\n"
        "ProxyPassword=" +
        plat::ToUtf8(stored) + "\r\n");
    UpdateSettings s = patchsetup_test::Proxy(L"proxy.example", 3128, L"");
    // Without CoreApi: an empty password is written without it; another one
    // cannot be enciphered, and the save fails without touching the file.
    std::filesystem::remove(host_ + "/bin/libCoreApi.so");
    ClearLog();
    s.proxyPassword.Assign(L"Pr0xy-s3cret");
    s.proxyServer = L"other.example";
    EXPECT_EQ(static_cast<int>(ERROR_INVALID_DATA), WriteUpdateSettings(File(), s));
    EXPECT_EQ(stored, Value(L"ProxySettings", L"ProxyPassword")) << "the stored password stays";
    EXPECT_EQ(L"proxy.example", Value(L"ProxySettings", L"ProxyServer")) << "nothing was written";
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("[1]:  Fail to load library " + host_ + "\\bin\\libCoreApi.so, ec=126"))
        << log;
    EXPECT_NE(std::string::npos, log.find("[1]:  Fail to get encrypt api from " + host_ + "\\bin\\libCoreApi.so."));
    EXPECT_EQ(std::string::npos, log.find("Pr0xy-s3cret"));
    // Read without CoreApi, the stored password cannot be deciphered: saving
    // the settings as read fails instead of erasing it.
    UpdateSettings read;
    ASSERT_EQ(0, ReadUpdateSettings(File(), &read));
    EXPECT_TRUE(read.proxyPasswordUnread);
    EXPECT_TRUE(read.proxyPassword.empty());
    EXPECT_EQ(static_cast<int>(ERROR_INVALID_DATA), WriteUpdateSettings(File(), read));
    EXPECT_EQ(stored, Value(L"ProxySettings", L"ProxyPassword"));
    // With no password at all, nothing needs CoreApi.
    UpdateSettings none;
    none.useProxy = true;
    ClearLog();
    ASSERT_EQ(0, WriteUpdateSettings(File(), none));
    EXPECT_EQ(L"", Value(L"ProxySettings", L"ProxyPassword"));
    EXPECT_EQ("", Log());
}

// A stored password that does not decipher (damaged) is kept by a save that
// gives no new one, and replaced by one that does.
TEST_F(Settings, AnUndecipherableStoredPasswordFailsTheSaveUntilANewOneIsGiven) {
    Write(
        "[DownloadServer]\r\nServerType=0\r\n[ProxySettings]\r\nUseProxy=1\r\nProxyServer=proxy.example\r\n"
        "ProxyPassword=not-a-cipher-text\r\n");
    UpdateSettings read;
    ASSERT_EQ(0, ReadUpdateSettings(File(), &read));
    EXPECT_TRUE(read.proxyPasswordUnread);
    read.proxyPort = 8080;
    EXPECT_EQ(static_cast<int>(ERROR_INVALID_DATA), WriteUpdateSettings(File(), read));
    EXPECT_EQ(L"not-a-cipher-text", Value(L"ProxySettings", L"ProxyPassword"));
    EXPECT_EQ(L"<none>", Value(L"ProxySettings", L"ProxyPort")) << "nothing was written";
    read.proxyPassword.Assign(L"N3w-p4ss");
    ASSERT_EQ(0, WriteUpdateSettings(File(), read));
    UpdateSettings back;
    ASSERT_EQ(0, ReadUpdateSettings(File(), &back));
    EXPECT_FALSE(back.proxyPasswordUnread);
    EXPECT_EQ(L"N3w-p4ss", back.proxyPassword.str());
    EXPECT_EQ(8080, back.proxyPort);
}

// The update core's downloader, run from the update manager folder, takes
// the proxy the utility saved, its password deciphered.
TEST_F(Settings, TheUpdateCoreReadsWhatTheUtilityWrote) {
    Write("[DownloadServer]\r\nServerType=0\r\n");
    std::filesystem::create_directories(host_ + "/BIN");
    ASSERT_EQ(0, ::symlink(NOX_CORE_API, (host_ + "/BIN/libCoreApi.so").c_str()));
    UpdateSettings s = patchsetup_test::Proxy(L"proxy.example", 3128, L"Pr0xy-s3cret");
    ASSERT_EQ(0, WriteUpdateSettings(File(), s));
    const std::string reader = host_ + "/Update Manager/QorApp/SettingsReader";
    std::filesystem::copy_file(NOX_SETTINGS_READER, reader);
    ::setenv("LD_LIBRARY_PATH", std::filesystem::path(NOX_SETTINGS_READER).parent_path().c_str(), 1);
    std::string out;
    EXPECT_EQ(0, nox_test::RunProgram({reader}, &out));
    ::unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ("1|proxy.example|3128|1|nxproxy|Pr0xy-s3cret", out);
}

// Saves killed at random moments leave the old record or the new one whole.
TEST_F(Settings, AKilledSaveLeavesTheOldRecordOrTheNew) {
    Write("[DownloadServer]\r\nServerType=0\r\n");
    auto record = [](int n) {
        UpdateSettings s;
        s.serverType = n % 2;
        s.useProxy = true;
        s.proxyServer = L"proxy" + std::to_wstring(n);
        s.proxyPort = static_cast<uint16_t>(1000 + n);
        s.proxyUserName = L"user" + std::to_wstring(n);
        s.stagingServers = {{L"staging" + std::to_wstring(n), static_cast<uint16_t>(2000 + n)}};
        return s;
    };
    ASSERT_EQ(0, WriteUpdateSettings(File(), record(0)));
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    const int rounds = nox_test::LongTests() ? 100 : 10;
    for (int round = 0; round < rounds; ++round) {
        const pid_t child = nox_test::RunInChild([&] {
            for (int n = 0;; ++n) (void)WriteUpdateSettings(SettingsFilePath(), record(n % 7));
            return 0;
        });
        ::usleep(2000 + random() % 30000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::wstring name = Value(L"ProxySettings", L"ProxyServer");
        ASSERT_EQ(0u, name.rfind(L"proxy", 0)) << plat::ToUtf8(name);
        const int n = std::stoi(name.substr(5));
        EXPECT_EQ(std::to_wstring(1000 + n), Value(L"ProxySettings", L"ProxyPort"));
        EXPECT_EQ(L"user" + std::to_wstring(n), Value(L"ProxySettings", L"ProxyUserName"));
        EXPECT_EQ(std::to_wstring(n % 2), Value(L"DownloadServer", L"ServerType"));
        EXPECT_EQ(L"staging" + std::to_wstring(n), Value(L"StagingServer#1", L"ServerName"));
        EXPECT_EQ(std::to_wstring(2000 + n), Value(L"StagingServer#1", L"ServerPort"));
    }
}

}  // namespace
