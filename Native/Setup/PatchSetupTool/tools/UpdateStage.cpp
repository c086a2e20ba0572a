// The update stage of scripts/run.sh: an installation of the update road in
// a home folder, as the set-up leaves it, and the road's two halves walked as
// the user's machine walks them.
//
//   PatchSetupUpdateStage install <home> <build bin folder> <trust anchor file> <server port>
//       the installation: the suite key's Path, the PYX
//       and reporting applications at version 3 with their update histories,
//       the installation's version, the web-server service (a stand-in
//       program, running), the update manager folder (the update manager, the
//       update core, the plug-ins, the texts and the install commander, the
//       product files and base settings: automatic downloads from the staging
//       server 127.0.0.1:<port> into <home>/updates; the trust anchor file as
//       the installation's CA file TrustAnchors.pem, named in the trust-anchor
//       setting) and <home>/bin (the package runner, SuiteInstaller, CoreApi);
//   PatchSetupUpdateStage account <user> <password file>
//       the update manager's stored admin account, as the set-up stores it:
//       "AdminUser" and "AdminPassword" (enciphered by QxEncryptData) under
//       the suite key; the password is read from the file (first line);
//   PatchSetupUpdateStage check <home>
//       starts the update manager as the utility does, asks it to check each
//       installed application (it downloads and verifies what it finds), and
//       ends it; prints each answer;
//   PatchSetupUpdateStage commander <home>
//       starts the install commander and waits (at most 10 minutes) until a
//       run of it finds nothing left to install; prints each application's
//       version; 0 when that run ended with 0;
//   PatchSetupUpdateStage remove
//       stops the web-server service and removes the applications' keys,
//       the service's entry, the stored admin account and the trust-anchor
//       setting when it names the installation's CA file, and puts back the
//       suite key's Path that install found (it names the archive store's
//       installation too).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "CoreFuncsHostServices.h"
#include "ManagerClient.h"
#include "RoadSetup.h"
#include "ProcessStart.h"
#include "ProductService.h"
#include "Registry.h"
#include "Secret.h"
#include "ServiceControl.h"
#include "Text.h"
#include "UpdateToolsBase.h"
#include "WinTrust.h"

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kServiceName = L"ZQQorAppSvc";
constexpr const wchar_t* kServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\ZQQorAppSvc";
// In the home: the suite key's Path before the stage named the home in it.
constexpr const char* kPreviousSuitePath = "previous-suite-path";

struct Application {
    int bit;
    const wchar_t* key;  // below the suite key
    const char* folder;  // its installation folder below the home
    const char* managedId;
};
const Application kApplications[] = {{updt::kProductPyx, L"PYX", "PYX", "44444002"},
                                     {updt::kProductReporting, L"Report", "Report", "44444004"}};

std::wstring KeyOf(const Application& a) { return std::wstring(updt::kSuiteKey) + L"\\" + a.key; }

bool SetText(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    plat::RegKey k;
    if (k.Create(HKEY_LOCAL_MACHINE, key) != 0 || plat::RegSetString(k.get(), name, value) != 0) {
        std::fprintf(stderr, "cannot write %s\\%s\n", plat::ToUtf8(key).c_str(), plat::ToUtf8(name).c_str());
        return false;
    }
    return true;
}

std::wstring Text(const std::wstring& key, const wchar_t* name) {
    plat::RegKey k;
    std::wstring value;
    if (k.Open(HKEY_LOCAL_MACHINE, key) != 0 || plat::RegGetString(k.get(), name, &value) != 0) return L"<none>";
    return value;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

bool ReadText(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// A program of the build at to: a hard link, or a copy.
bool Place(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_directories(fs::path(to).parent_path(), ec);
    fs::remove(to, ec);
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) std::fprintf(stderr, "cannot place %s: %s\n", to.c_str(), ec.message().c_str());
    return !ec;
}

bool StartService(bool start) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
    bool ok = service != nullptr;
    SERVICE_STATUS status{};
    if (ok && start) {
        ok = (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING) ||
             StartServiceW(service, 0, nullptr);
    } else if (ok) {
        (void)ControlService(service, SERVICE_CONTROL_STOP, &status);
    }
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return ok;
}

int Install(const std::string& home, const std::string& bin, const std::string& anchor, const std::string& port) {
    const std::wstring windowsHome = plat::FromUtf8(home) + L"\\";
    const std::string manager = home + "/Update Manager/QorApp";
    std::error_code ec;
    fs::create_directories(home, ec);
    // The suite key's Path names the archive store's installation too: the
    // home holds what it named before, which remove puts back.
    const std::wstring previous = Text(updt::kSuiteKey, L"Path");
    bool ok = previous == windowsHome || WriteFile(home + "/" + kPreviousSuitePath, plat::ToUtf8(previous));
    ok = ok && SetText(updt::kSuiteKey, L"Path", windowsHome) &&
         SetText(patchsetup::kWebServerKey, L"Version", L"16.5.843");
    fs::create_directories(home + "/Logs", ec);
    fs::create_directories(home + "/updates", ec);
    road_test::ManagerFiles files;
    for (const Application& a : kApplications) {
        const std::string folder = home + "/" + a.folder;
        fs::create_directories(folder, ec);
        ok = ok &&
             WriteFile(folder + "/UpdateHistory.xml",
                       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Component><Updates current=\"2\"></Updates>"
                       "</Component>\n") &&
             SetText(KeyOf(a), L"UpdateVersionNumber", L"3") &&
             SetText(KeyOf(a), L"RestartServiceAfterUpdate", L"True");
        files.Add(a.bit, "updates/" + plat::ToUtf8(updt::ProductStatusFolder(a.bit)) + "/", a.managedId);
    }
    // The update manager folder: the program beside every library of its
    // build folder, the commander, the product files and base settings.
    const fs::path managerBuild = fs::path(bin) / "UpdateManager";
    ok = ok && Place((managerBuild / "UpdateService").string(), manager + "/UpdateService") &&
         Place(bin + "/UpdateInstaller", manager + "/UpdateInstaller");
    for (const auto& e : fs::directory_iterator(managerBuild, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("lib", 0) != 0) continue;
        fs::remove(manager + "/" + name, ec);
        fs::create_symlink(fs::canonical(e.path()), manager + "/" + name, ec);
        ok = ok && !ec;
    }
    // The installation's own CA file, named as the trust anchors as the
    // set-up names it: a setting an earlier installation (or its update
    // manager) left names another file, perhaps gone, which the update
    // manager would keep.
    const std::string anchors = manager + "/TrustAnchors.pem";
    fs::copy_file(anchor, anchors, fs::copy_options::overwrite_existing, ec);
    ok = ok && !ec;
    if (ok && plat::SetTrustAnchorsFile(plat::FromUtf8(anchors)) != 0) {
        std::fprintf(stderr, "cannot name %s as the trust anchors\n", anchors.c_str());
        ok = false;
    }
    ok = ok && WriteFile(manager + "/PMClient.xml", files.Client()) &&
         WriteFile(manager + "/PMProductCodes.xml", files.Codes()) &&
         WriteFile(manager + "/PMSettings.INI",
                   "[DEBUG]\r\nDebugLevel=4\r\n[DownloadServer]\r\nServerCount=1\r\nServerType=1\r\nProtocol=HTTP\r\n"
                   "[DOWNLOADCONFIG]\r\nRetryCount=1\r\n[StagingServer#1]\r\nServerName=127.0.0.1\r\nServerPort=" +
                       port + "\r\n[Schedule]\r\nAutoDownload=1\r\n[QorAppUpdates]\r\npath=" + home + "\\updates\r\n");
    // <home>/bin: the package runner, SuiteInstaller and CoreApi.
    ok = ok && Place(bin + "/PatchPackageRunner", home + "/bin/PatchPackageRunner") &&
         Place(bin + "/SuiteInstaller", home + "/bin/SuiteInstaller");
    fs::remove(home + "/bin/libCoreApi.so", ec);
    fs::create_symlink(fs::canonical(bin + "/libCoreApi.so", ec), home + "/bin/libCoreApi.so", ec);
    ok = ok && !ec;
    // The web-server service: a stand-in program of its own name, running.
    const std::string service = home + "/svc/ZQQorAppSvc";
    ok = ok && Place("/bin/sleep", service) && SetText(kServiceKey, L"ImagePath", plat::FromUtf8(service + " 3600")) &&
         StartService(true);
    std::printf("installed in %s\n", home.c_str());
    return ok ? 0 : 1;
}

int StoreAccount(const std::string& user, const std::string& passwordFile) {
    std::string password;
    {
        std::ifstream in(passwordFile);
        std::getline(in, password);
    }
    std::string bytes = plat::ToUtf16LeBytes(plat::FromUtf8(password));
    plat::WipeSecret(password);
    DWORD length = static_cast<DWORD>(bytes.size());
    DWORD needed = length;
    (void)QxEncryptData(nullptr, &needed, 0);  // the blob's size
    std::vector<BYTE> blob(std::max<size_t>(needed, bytes.size() + 160), 0);
    std::memcpy(blob.data(), bytes.data(), bytes.size());
    plat::WipeSecret(bytes);
    const int encrypted = QxEncryptData(blob.data(), &length, static_cast<DWORD>(blob.size()));
    plat::RegKey key;
    const bool ok = encrypted == 0 && key.Create(HKEY_LOCAL_MACHINE, updt::kSuiteKey) == 0 &&
                    plat::RegSetString(key.get(), L"AdminUser", plat::FromUtf8(user)) == 0 &&
                    plat::RegSetBinary(key.get(), L"AdminPassword", blob.data(), length) == 0;
    plat::WipeSecret(blob.data(), blob.size());
    if (!ok) std::fprintf(stderr, "the admin account could not be stored\n");
    return ok ? 0 : 1;
}

int Check(const std::string& home) {
    const patchsetup::ManagerNames names = patchsetup::UpdateManagerNames();
    const std::wstring program = plat::FromUtf8(home) + L"\\Update Manager\\QorApp\\UpdateService";
    std::unique_ptr<plat::ProcessWatch> started;
    if (updt::RunHiddenProcess(L"\"" + program + L"\"", plat::FromUtf8(home) + L"\\bin", &started) != 0) {
        std::fprintf(stderr, "the update manager did not start\n");
        return 1;
    }
    int rc = 0;
    for (const Application& a : kApplications) {
        bool answered = false;
        for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
            if (patchsetup::WaitForUpdateManager(names) != 0) continue;
            auto pipe = patchsetup::OpenManagerPipe(names.pipe, patchsetup::Peer::kUpdateManager);
            const std::wstring id = patchsetup::MakeRequestId();
            std::wstring request, answer;
            if (patchsetup::BuildUpdateRequest(id, patchsetup::kCommandCheck, a.bit, &request) != 0) break;
            answered = patchsetup::ExchangeRequest(pipe.get(), id, request, &answer) == patchsetup::kExchangeFound;
            if (answered)
                std::printf("checked %s: %s\n", plat::ToUtf8(updt::ProductRequestName(a.bit)).c_str(),
                            answer.empty() ? "downloaded" : plat::ToUtf8(answer).c_str());
        }
        if (!answered) {
            std::fprintf(stderr, "no answer for %s\n", plat::ToUtf8(updt::ProductRequestName(a.bit)).c_str());
            rc = 1;
        }
    }
    (void)started->Wait(10000);
    // Ended as the utility ends the agent's update manager: command 199.
    if (patchsetup::WaitForUpdateManager(names) == 0) {
        auto pipe = patchsetup::OpenManagerPipe(names.pipe, patchsetup::Peer::kUpdateManager);
        const std::wstring id = patchsetup::MakeRequestId();
        std::wstring request, answer;
        if (patchsetup::BuildUpdateRequest(id, patchsetup::kCommandTerminate, kApplications[0].bit, &request) == 0)
            (void)patchsetup::ExchangeRequest(pipe.get(), id, request, &answer, 2000);
    }
    return rc;
}

std::wstring CommanderLog(const std::string& home) {
    std::ifstream in(home + "/Logs/UpdateInstaller.log", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.size() < 2 ? std::wstring() : plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
}

int Commander(const std::string& home) {
    // The commander's copy in the update manager folder finds the libraries
    // of the build it came from (this program's folder); the chain it starts
    // inherits that.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) ::setenv("LD_LIBRARY_PATH", self.parent_path().c_str(), 1);
    plat::ProcessStart start;
    start.program = plat::FromUtf8(home + "/Update Manager/QorApp/UpdateInstaller");
    DWORD pid = 0;
    if (plat::StartProcess(start, &pid) != 0) {
        std::fprintf(stderr, "the install commander did not start\n");
        return 1;
    }
    std::unique_ptr<plat::ProcessWatch> first;
    int rc = 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < until) {
        const std::wstring log = CommanderLog(home);
        const size_t last = log.rfind(L"UpdateInstaller begins");
        if (last != std::wstring::npos && log.find(L"All patches are installed.", last) != std::wstring::npos) {
            const size_t end = log.find(L"UpdateInstaller end with ", last);
            if (end != std::wstring::npos) {
                rc = log.compare(end, 26, L"UpdateInstaller end with 0") == 0 ? 0 : 1;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const Application& a : kApplications)
        std::printf("%s %s\n", plat::ToUtf8(a.key).c_str(),
                    plat::ToUtf8(Text(KeyOf(a), L"UpdateVersionNumber")).c_str());
    return rc;
}

int Remove() {
    (void)StartService(false);
    // The trust-anchor setting goes when it names the installation's own CA
    // file (the installation goes with the stage); one naming another file
    // is the machine's.
    const std::wstring home = Text(updt::kSuiteKey, L"Path");
    std::wstring anchors;
    (void)plat::TrustAnchorsFile(&anchors);
    if (!home.empty() && home.back() == L'\\' && !anchors.empty() &&
        anchors == home.substr(0, home.size() - 1) + L"/Update Manager/QorApp/TrustAnchors.pem") {
        plat::RegKey trust;
        if (trust.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform", KEY_ALL_ACCESS) == 0)
            (void)RegDeleteValueW(trust.get(), L"TrustAnchorsFile");
    }
    for (const Application& a : kApplications) (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, KeyOf(a).c_str());
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServiceKey);
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, updt::kSuiteKey, KEY_ALL_ACCESS) == 0) {
        (void)RegDeleteValueW(key.get(), L"AdminUser");
        (void)RegDeleteValueW(key.get(), L"AdminPassword");
        // The suite key's Path as the stage found it: left naming the home,
        // a later archive would take the home (kept when the stage failed)
        // for its installation, which holds none of its plug-ins.
        std::string previous;
        if (!home.empty() && home.back() == L'\\' &&
            ReadText(plat::ToUtf8(home.substr(0, home.size() - 1)) + "/" + kPreviousSuitePath, &previous)) {
            if (previous == "<none>" || previous.empty())
                (void)RegDeleteValueW(key.get(), L"Path");
            else
                (void)plat::RegSetString(key.get(), L"Path", plat::FromUtf8(previous));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "install") return Install(args[1], args[2], args[3], args[4]);
    if (args.size() == 3 && args[0] == "account") return StoreAccount(args[1], args[2]);
    if (args.size() == 2 && args[0] == "check") return Check(args[1]);
    if (args.size() == 2 && args[0] == "commander") return Commander(args[1]);
    if (args.size() == 1 && args[0] == "remove") return Remove();
    std::fprintf(stderr,
                 "usage: PatchSetupUpdateStage install <home> <build bin folder> <trust anchor> <port>\n"
                 "       PatchSetupUpdateStage account <user> <password file>\n"
                 "       PatchSetupUpdateStage check <home> | commander <home> | remove\n");
    return 2;
}
