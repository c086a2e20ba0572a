// Patch packages made at test time (make_patch_package.sh: a signed PE file
// whose CABINET resource holds a setup image), and an installation that runs
// them: the package runner and SuiteInstaller in <home>bin, the installation
// folder in the registry and the test CA as the trust anchor.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Registry.h"
#include "ServiceControl.h"
#include "SetupFolder.h"
#include "SignedImages.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"

namespace runner_test {

namespace fs = std::filesystem;

// Null when the tools that make packages are missing (the reason in *why).
inline const nox_test::SignedImages* PackageTools(std::string* why) {
    if (!nox_test::ToolInstalled("gcab")) {
        *why = "gcab is not installed (package gcab): no cabinet can be made";
        return nullptr;
    }
    return nox_test::SignedImages::Get(why);
}

// True when this process may run the patch installer (an administrator).
inline bool IsAdministrator() { return installer_test::RunsAsAdministrator(); }

// A package of every file below content, signed by leaf ("good", "stranger",
// "lower", "old", "none"); renames as make_patch_package.sh takes them.
inline bool MakePackage(const nox_test::SignedImages& keys, const std::string& leaf, const std::string& content,
                        const std::string& out, const std::vector<std::string>& renames = {}) {
    const std::string script =
        std::string(NOX_SOURCE_DIR) + "/Native/Programs/PatchPackageRunner/tests/make_patch_package.sh";
    std::vector<std::string> argv{"bash", script, keys.Folder(), leaf, content, out};
    argv.insert(argv.end(), renames.begin(), renames.end());
    std::string log;
    const int rc = nox_test::RunProgram(argv, &log);
    EXPECT_EQ(rc, 0) << log;
    return rc == 0;
}

// A setup image as a patch's build lays it out: the INF, the description and
// the English language folder (the patch installer itself is not in it).
inline void WriteSetupImage(const std::string& folder, const std::string& description) {
    fs::create_directories(folder);
    const installer_test::SetupFolder image{folder};
    image.AddLanguage("1033");
    image.Inf("[1033]\r\nResourceDLLFile=1033\\libSuiteInstallerRes.so\r\n");
    image.Xml(description);
}

// A program of the build placed at to: a hard link, or a copy.
inline void InstallProgram(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    std::error_code ec;
    fs::remove(to, ec);
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// <home>Logs, <home>bin with the runner and SuiteInstaller, the suite key's Path and the
// test CA as the signature check's trust anchor.
inline void InstallRunner(const std::string& home, const nox_test::SignedImages& keys) {
    fs::create_directories(home + "/Logs");
    InstallProgram(NOX_PACKAGERUNNER, home + "/bin/PatchPackageRunner");
    InstallProgram(nox_test::ProgramFolder() + "/SuiteInstaller", home + "/bin/SuiteInstaller");
    plat::RegKey suite;
    ASSERT_EQ(suite.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane"), 0);
    ASSERT_EQ(plat::RegSetString(suite.get(), L"Path", plat::FromUtf8(home) + L"\\"), 0);
    plat::RegKey platform;
    ASSERT_EQ(platform.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform"), 0);
    ASSERT_EQ(plat::RegSetString(platform.get(), L"TrustAnchorsFile", plat::FromUtf8(keys.Path("ca.pem"))), 0);
}

// The folders runs of the runner unpack into (none is left after a run).
inline std::vector<std::string> RunFolders() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(installer_test::LogParent(), ec))
        if (e.path().filename().string().rfind("PatchPackage-", 0) == 0) out.push_back(e.path().string());
    return out;
}

// The web-server service of the host's service manager, opened with all access.
struct VantorService {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceW(manager, L"ZQQorAppSvc", SERVICE_ALL_ACCESS) : nullptr;
    ~VantorService() {
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
    }
    DWORD State() const {
        SERVICE_STATUS st;
        return service && QueryServiceStatus(service, &st) ? st.dwCurrentState : 0;
    }
};

// A value below HKEY_LOCAL_MACHINE, "<none>" when it cannot be read.
inline std::wstring Value(const std::wstring& key, const wchar_t* name) {
    plat::RegKey k;
    std::wstring v;
    if (k.Open(HKEY_LOCAL_MACHINE, key) != 0 || plat::RegGetString(k.get(), name, &v) != 0) return L"<none>";
    return v;
}

inline void SetValue(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    plat::RegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, key), 0);
    ASSERT_EQ(plat::RegSetString(k.get(), name, value), 0);
}

// The patch records of a product's update history file.
inline size_t HistoryRecords(const std::string& historyPath) {
    const std::string history = nox_test::ReadHostFile(historyPath);
    size_t n = 0;
    for (size_t at = history.find("<Msp "); at != std::string::npos; at = history.find("<Msp ", at + 1)) ++n;
    return n;
}

// Runs of the patch installer for the patch file (its .msp name) that ended
// in success, from the logs of the runs since `before`.
inline int SuccessfulRuns(const std::string& msp, const std::set<std::string>& before) {
    int n = 0;
    for (const std::string& f : installer_test::LogFolders()) {
        if (before.count(f) || f.find("PatchPackage-") != std::string::npos) continue;
        const std::wstring log = installer_test::Utf16File(f + "/SuiteInstaller.log");
        if (installer_test::Has(log, plat::FromUtf8(msp)) && installer_test::Has(log, L"ReturnCode: 0x0")) ++n;
    }
    return n;
}

// The processes below this one (it is their subreaper), by id and name;
// ended ones are reaped on the way.
inline std::map<pid_t, std::string> Descendants() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::map<pid_t, std::pair<pid_t, std::string>> all;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        const char state = stat[close + 2];
        if (state == 'Z' || state == 'X') continue;
        all[std::stoi(name)] = {std::atoi(stat.c_str() + close + 4), stat.substr(open + 1, close - open - 1)};
    }
    std::map<pid_t, std::string> out;
    for (const auto& [pid, entry] : all) {
        for (pid_t up = entry.first; up > 1;) {
            if (up == ::getpid()) {
                out[pid] = entry.second;
                break;
            }
            const auto parent = all.find(up);
            if (parent == all.end()) break;
            up = parent->second.first;
        }
    }
    return out;
}

// Runs or stops the web-server service and waits (at most 4 s) until it
// has; a stopped service's process is reaped on the way.
inline void ControlVantorService(bool start) {
    const VantorService svc;
    ASSERT_NE(svc.service, nullptr);
    SERVICE_STATUS st;
    if (start) {
        if (svc.State() != SERVICE_RUNNING) {
            ASSERT_TRUE(StartServiceW(svc.service, 0, nullptr));
        }
    } else {
        (void)::ControlService(svc.service, SERVICE_CONTROL_STOP, &st);
    }
    const DWORD want = start ? SERVICE_RUNNING : SERVICE_STOPPED;
    for (int i = 0; i < 200 && svc.State() != want; ++i) {
        (void)Descendants();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(svc.State(), want);
}

// The web-server service's entry on a stand-in program of its own name
// (sleep, in <host>/svc), not started.
inline void InstallVantorServiceStandIn(const std::string& host) {
    const std::string program = host + "/svc/ZQQorAppSvc-" + std::to_string(::getpid());
    fs::create_directories(host + "/svc");
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    SetValue(L"SYSTEM\\CurrentControlSet\\Services\\ZQQorAppSvc", L"ImagePath", plat::FromUtf8(program + " 600"));
}

// True when the boxes of a run of the update utility's road end with its
// final box (144), after at most one notice that lists products with nothing
// new (their updates were downloaded by an earlier run).
inline bool RoadEndedWithFinalBox(const std::string& boxes) {
    static const std::regex form("(notice (No new update of [^\r\n]* is available\\.\r\n\r\n)+\n)?box 144\nend\n");
    return std::regex_match(boxes, form);
}

}  // namespace runner_test
