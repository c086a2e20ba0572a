#include "RemoteProbe.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Accounts.h"
#include "Coding.h"
#include "Errors.h"
#include "Frame.h"
#include "Helpers.h"
#include "Hosts.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "Text.h"
#include "Token.h"
#include "WebNative.h"

namespace webnative {

namespace {

constexpr const wchar_t* kNoxKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox";
constexpr const wchar_t* kNoxWebServiceKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\WebService";
constexpr const wchar_t* kNoxVersionKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\Version";
constexpr const wchar_t* kDovKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\DOV";
constexpr const wchar_t* kDovWebServerKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\WebServer";
constexpr const wchar_t* kSqlServerKey = L"SOFTWARE\\Microsoft\\Microsoft SQL Server";
constexpr const wchar_t* kExchangeKeys[] = {L"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS",
                                            L"SYSTEM\\CurrentControlSet\\Services\\MSExchangeSA"};
constexpr const wchar_t* kServerBaseKey = L"SOFTWARE\\Maelcorp\\ZQ Lumeno Backup\\Base";
constexpr const wchar_t* kServerComponentsKeys[] = {L"SOFTWARE\\Maelcorp\\ZQ Lumeno Backup\\Base\\Components",
                                                    L"SOFTWARE\\Maelcorp\\Halcyon Lumeno Backup\\Base\\Components"};
constexpr const wchar_t* kServerProductsKeys[] = {L"SOFTWARE\\Maelcorp\\ZQ Lumeno Backup\\Products",
                                                  L"SOFTWARE\\Maelcorp\\Halcyon Lumeno Backup\\Products"};
constexpr const wchar_t* kServerAdminServiceKey = L"SOFTWARE\\Maelcorp\\ZQ Lumeno Backup\\Base\\Admin\\YkFuncService";
constexpr const wchar_t* kWindowsKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

constexpr const wchar_t* kCentralService = L"ZQ Lumeno Tessera (Global)";
constexpr const wchar_t* kBranchService = L"ZQDashboardSync";

// The buffers values are read into, in bytes, as the Windows callers size
// them (a longer value is ERROR_MORE_DATA), and the lengths texts are cut to.
constexpr DWORD kTextBytes = 520;
constexpr DWORD kGuidBytes = 1560;
constexpr DWORD kPackedVersionBytes = 52;
constexpr size_t kGuidTextChars = 779;
constexpr DWORD kGuidChars = 260;
constexpr DWORD kServerTypePrimary = 0;
constexpr DWORD kServerTypeStandAlone = 2;

bool IsNotFound(LSTATUS rc) {
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND || rc == static_cast<LSTATUS>(ERROR_NOT_FOUND);
}

DWORD ViewA(const wchar_t* host) {
    if (Is64BitMachine(host)) return KEY_WOW64_64KEY;
    return Is64BitMachine(nullptr) ? KEY_WOW64_32KEY : 0;
}
DWORD ViewB(const wchar_t* host) { return Is64BitMachine(host) ? KEY_WOW64_32KEY : 0; }

// A key of the host's HKEY_LOCAL_MACHINE, opened for reading in a view.
class HostKey {
public:
    // The remote registry's error, or the open's.
    LSTATUS Open(const wchar_t* host, const wchar_t* path, DWORD view) {
        plat::RegKey root;
        if (const LSTATUS rc = ConnectRegistry(host, &root)) {
            connected_ = false;
            return rc;
        }
        connected_ = true;
        return RegOpenKeyExW(root.get(), path, 0, KEY_READ | view, key_.put());
    }
    bool connected() const { return connected_; }
    HKEY get() const { return key_.get(); }

    // A value read with a buffer of capacity bytes (cleared first), as a
    // Windows caller reads it: a longer value is ERROR_MORE_DATA.
    LSTATUS Bytes(const wchar_t* name, DWORD capacity, std::string* bytes) const {
        std::vector<BYTE> buffer(capacity, 0);
        DWORD size = capacity;
        const LSTATUS rc = RegQueryValueExW(key_.get(), name, nullptr, nullptr, buffer.data(), &size);
        if (rc == ERROR_SUCCESS) bytes->assign(reinterpret_cast<const char*>(buffer.data()), size);
        return rc;
    }
    // The UTF-16 text of a value up to its first zero character.
    LSTATUS Text(const wchar_t* name, DWORD capacity, std::wstring* text) const {
        std::string bytes;
        const LSTATUS rc = Bytes(name, capacity, &bytes);
        if (rc == ERROR_SUCCESS) {
            *text = plat::FromUtf16LeBytes(bytes.data(), bytes.size() & ~size_t{1});
            text->resize(std::wcslen(text->c_str()));
        }
        return rc;
    }
    LSTATUS Dword(const wchar_t* name, DWORD* value) const {
        std::string bytes;
        const LSTATUS rc = Bytes(name, sizeof(DWORD), &bytes);
        if (rc != ERROR_SUCCESS) return rc;
        if (bytes.size() != sizeof(DWORD)) return ERROR_INVALID_DATA;
        *value = plat::LoadLe<uint32_t>(bytes.data());
        return ERROR_SUCCESS;
    }

private:
    plat::RegKey key_;
    bool connected_ = false;
};

// The integer of a decimal text's leading digits (0 when none).
DWORD LeadingNumber(const std::wstring& text) {
    DWORD value = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') break;
        value = value * 10 + static_cast<DWORD>(c - L'0');
    }
    return value;
}

// Whether a key exists: 0 and the flag; "not found" is not installed.
DWORD KeyExists(const wchar_t* host, const wchar_t* path, DWORD view, bool* exists) {
    *exists = false;
    HostKey key;
    const LSTATUS rc = key.Open(host, path, view);
    if (rc == ERROR_SUCCESS) *exists = true;
    if (rc == ERROR_SUCCESS || (key.connected() && IsNotFound(rc))) return ERROR_SUCCESS;
    return static_cast<DWORD>(rc);
}

DWORD WebServiceInfo(const wchar_t* host, const wchar_t* path, DWORD* port, std::wstring* url) {
    HostKey key;
    LSTATUS rc = key.Open(host, path, ViewA(host));
    if (rc == ERROR_SUCCESS) rc = key.Dword(L"Port", port);
    if (rc == ERROR_SUCCESS) rc = key.Text(L"URL", kTextBytes, url);
    return static_cast<DWORD>(rc);
}

// The "SERVER" flag of one components key: 0 and installed, or its error.
LSTATUS ServerFlag(const wchar_t* host, const wchar_t* path, bool* installed) {
    HostKey key;
    LSTATUS rc = key.Open(host, path, ViewB(host));
    DWORD server = 0;
    if (rc == ERROR_SUCCESS) rc = key.Dword(L"SERVER", &server);
    *installed = rc == ERROR_SUCCESS && server == 1;
    return rc;
}

// The "ServerType" of an installed backup server, or false.
bool ServerTypeIs(const wchar_t* host, DWORD type) {
    bool installed = false;
    if (CheckBackupServerInstallation(host, &installed) != ERROR_SUCCESS || !installed) return false;
    HostKey key;
    DWORD value = 0;
    return key.Open(host, kServerBaseKey, ViewB(host)) == ERROR_SUCCESS &&
           key.Dword(L"ServerType", &value) == ERROR_SUCCESS && value == type;
}

// ---- Remote registry services in use by this process's probes -------------------------

// The probes of this process that use a host's remote registry service: how
// many, and whether one of them started it. A host's check-and-start and its
// stop run under the host's own lock, and the host is forgotten only after
// the stop: a probe that comes while the last one stops the service waits for
// the stop and starts the service again, rather than finding it running the
// moment before it stops. The last probe to leave stops the service when a
// probe started it.
class RegistryUsers {
public:
    struct Host {
        std::mutex lock;  // the check-and-start and the stop
        int users = 0;
        bool started = false;
    };
    static RegistryUsers& Get() {
        static auto* users = new RegistryUsers;
        return *users;
    }
    std::shared_ptr<Host> Enter(const std::wstring& host) {
        std::lock_guard<std::mutex> g(lock_);
        std::shared_ptr<Host>& h = hosts_[plat::ToUpper(host)];
        if (!h) h = std::make_shared<Host>();
        ++h->users;
        return h;
    }
    void MarkStarted(const std::shared_ptr<Host>& h) {
        std::lock_guard<std::mutex> g(lock_);
        h->started = true;
    }
    // With h->lock held: true when the caller is the last user of a service a
    // probe started, which the caller then stops.
    bool Leave(const std::shared_ptr<Host>& h) {
        std::lock_guard<std::mutex> g(lock_);
        const bool stop = --h->users == 0 && h->started;
        if (stop) h->started = false;
        return stop;
    }
    // After Leave and the stop: forgets the host when no probe came meanwhile.
    void Forget(const std::wstring& host, const std::shared_ptr<Host>& h) {
        std::lock_guard<std::mutex> g(lock_);
        const auto it = hosts_.find(plat::ToUpper(host));
        if (h->users == 0 && it != hosts_.end() && it->second == h) hosts_.erase(it);
    }

private:
    std::mutex lock_;
    std::map<std::wstring, std::shared_ptr<Host>> hosts_;
};

// Waits while a stop of the host's remote registry service is in progress
// (a service that is stopping can be neither used nor started), for at most
// kStopWaitMs. It waits for a process to end, so in real time.
constexpr int kStopWaitMs = 30000;
constexpr int kStopPollMs = 10;
void WaitWhileStopPending(const wchar_t* host) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
    while (plat::ServiceStateOf(host, L"RemoteRegistry") == SERVICE_STOP_PENDING &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
}

// What a probe holds on a host while it runs: the impersonation of the
// calling thread, the ADMIN$ connection and its use of the remote registry
// service; each undone when the probe ends: the service, the connection,
// then the impersonation.
class ProbeSession {
public:
    ProbeSession() = default;
    ProbeSession(const ProbeSession&) = delete;
    ProbeSession& operator=(const ProbeSession&) = delete;
    ~ProbeSession() { (void)End(ERROR_SUCCESS); }

    // The identity step: a host naming this computer becomes none and the
    // account is impersonated; otherwise a new-credentials logon (the
    // caller's identity in a session of its own) carries the connection.
    DWORD ImpersonateForHost(const wchar_t* account, const wchar_t* password) {
        if (host_.empty()) {
            std::wstring domain, user;
            SplitAccountName(account, &domain, &user);
            return ImpersonateUser(user.c_str(), domain.c_str(), password);
        }
        TokenCloser logon;
        if (const DWORD rc = plat::LogonUser(account, L"", password, LOGON32_LOGON_NEW_CREDENTIALS, &logon.token))
            return rc;
        return plat::ImpersonateToken(logon.token);
    }

    void SetHost(const wchar_t* host) { host_ = host && *host && !IsLocalMachine2(host) ? host : L""; }
    const wchar_t* host() const { return host_.empty() ? nullptr : host_.c_str(); }

    // Connect, then by the address's reverse name: the first error when
    // neither connects.
    DWORD ConnectHost(const wchar_t* user, const wchar_t* password) {
        DWORD rc = Connect(host(), user, password);
        if (rc != ERROR_SUCCESS && !host_.empty()) {
            WriteLog(L"Begin GetNameFromIP");
            std::wstring name;
            if (GetNameFromIP(host_, &name) && Connect(name.c_str(), user, password) == ERROR_SUCCESS) {
                host_ = name;
                rc = ERROR_SUCCESS;
            }
        }
        connected_ = rc == ERROR_SUCCESS;
        return rc;
    }

    // The remote registry service running (started when it was not), then the
    // administrator test, retried once after 1000 ms.
    DWORD PrepareRegistry() {
        users_ = RegistryUsers::Get().Enter(host_);
        {
            std::lock_guard<std::mutex> g(users_->lock);
            WaitWhileStopPending(host());
            ServiceFlags flags;
            if (const DWORD rc = CheckWindowsService(host(), L"RemoteRegistry", &flags)) return rc;
            if (!flags.exists) {
                WriteLog(L"SERVICE DOES NOT EXIST");
                return ERROR_SERVICE_DOES_NOT_EXIST;
            }
            if (!flags.running) {
                if (const DWORD rc = StartWindowsService(host())) {
                    Disconnect(host());
                    connected_ = false;
                    return rc;
                }
                RegistryUsers::Get().MarkStarted(users_);
            }
        }
        DWORD rc = CheckAdminRights(host());
        if (rc != ERROR_SUCCESS) {
            plat::WaitClock().Sleep(1000);
            rc = CheckAdminRights(host());
        }
        return rc;
    }

    // Stops the service when this is the host's last probe and a probe
    // started it (its error is the result only when there was none), cancels
    // the connection and ends the impersonation.
    DWORD End(DWORD result) {
        if (users_) {
            {
                std::lock_guard<std::mutex> g(users_->lock);
                if (RegistryUsers::Get().Leave(users_)) {
                    const DWORD stop = StopWindowsService(host());
                    if (result == ERROR_SUCCESS) result = stop;
                }
            }
            RegistryUsers::Get().Forget(host_, users_);
            users_.reset();
        }
        if (connected_) Disconnect(host());
        connected_ = false;
        (void)plat::RevertThreadToSelf();
        return result;
    }

private:
    std::wstring host_;
    bool connected_ = false;
    std::shared_ptr<RegistryUsers::Host> users_;
};

// Steps 6 to 10 of the probe: the facts, or the first error.
DWORD GatherFacts(const wchar_t* host, NodeFacts* facts) {
    if (const DWORD rc = CheckSQLServerInstallation(host, &facts->sqlServer)) return rc;
    if (const DWORD rc = CheckExchangeInstallation(host, &facts->exchange)) return rc;
    if (const DWORD rc = CheckNoxInstallation(host, &facts->agent)) return rc;
    if (facts->agent) {
        if (const DWORD rc = GetNoxVersion(host, facts)) return rc;
        if (const DWORD rc = GetNoxWebServiceInfo(host, &facts->agentPort, &facts->agentUrl)) return rc;
        if (const DWORD rc = GetNoxGuid(host, &facts->agentUuid)) return rc;
    }
    if (const DWORD rc = CheckBackupServerInstallation(host, &facts->backupServer)) return rc;
    if (facts->backupServer) {
        if (const DWORD rc =
                GetBackupServerVersion(host, &facts->serverMajor, &facts->serverMinor, &facts->serverBuild))
            return rc;
        if (IsStandAloneBackupServer(host))
            facts->standAlone = true;
        else if (IsPrimaryBackupServer(host))
            facts->primary = true;
        if (facts->standAlone || facts->primary) {
            ServiceFlags central;
            if (const DWORD rc = CheckWindowsService(host, kCentralService, &central)) return rc;
            if (central.exists && !central.disabled) {
                facts->central = true;
            } else {
                ServiceFlags branch;
                if (const DWORD rc = CheckWindowsService(host, kBranchService, &branch)) return rc;
                facts->branch = branch.exists && !branch.disabled;
            }
        }
        if (GetBackupServerPortProtocol(host, &facts->serverPort, &facts->serverProtocol) != ERROR_SUCCESS) {
            facts->serverPort = 0;
            facts->serverProtocol.clear();
        }
    }
    // A failure leaves what was read before it.
    (void)GetOsInfo(host, &facts->osVersion, &facts->osName, &facts->osType);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD CheckNoxInstallation(const wchar_t* host, bool* installed) {
    return KeyExists(host, kNoxWebServiceKey, ViewA(host), installed);
}

DWORD CheckDovInstallation(const wchar_t* host, bool* installed) {
    return KeyExists(host, kDovKey, ViewA(host), installed);
}

DWORD CheckExchangeInstallation(const wchar_t* host, bool* installed) {
    *installed = false;
    const DWORD view = Is64BitMachine(host) ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    for (const wchar_t* path : kExchangeKeys) {
        HostKey key;
        const LSTATUS rc = key.Open(host, path, view);
        if (!key.connected()) return static_cast<DWORD>(rc);
        if (rc == ERROR_SUCCESS) {
            *installed = true;
            break;
        }
    }
    return ERROR_SUCCESS;
}

DWORD CheckSQLServerInstallation(const wchar_t* host, bool* installed) {
    *installed = false;
    WriteLog(L"Begin CheckSQLServerInstallation");
    {
        plat::RegKey root;
        if (const LSTATUS rc = ConnectRegistry(host, &root)) {
            WriteLog(L"RegConnectRegistry failed with error:%d", static_cast<int>(rc));
            return static_cast<DWORD>(rc);
        }
    }
    // Installed when the first instance name is not empty.
    auto read = [&](DWORD view, const wchar_t* openFailure, const wchar_t* readFailure) -> LSTATUS {
        HostKey key;
        LSTATUS rc = key.Open(host, kSqlServerKey, view);
        if (rc != ERROR_SUCCESS) {
            if (openFailure) WriteLog(openFailure, static_cast<int>(rc));
            return rc;
        }
        std::wstring first;
        rc = key.Text(L"InstalledInstances", kTextBytes, &first);
        if (rc != ERROR_SUCCESS) {
            WriteLog(readFailure, static_cast<int>(rc));
            return rc;
        }
        *installed = !first.empty();
        return rc;
    };
    LSTATUS status;
    if (Is64BitMachine(host)) {
        status = read(KEY_WOW64_64KEY, nullptr, L"RegQueryValueEx1 failed with error:%d");
        if (!*installed)
            status =
                read(KEY_WOW64_32KEY, L"RegOpenKeyEx1 failed with error:%d", L"RegQueryValueEx2 failed with error:%d");
    } else {
        status = read(KEY_WOW64_32KEY, L"RegOpenKeyEx2 failed with error:%d", L"RegQueryValueEx3 failed with error:%d");
    }
    WriteLog(L"End CheckSQLServerInstallation1 dwRet=%d", static_cast<int>(status));
    if (IsNotFound(status)) status = ERROR_SUCCESS;
    WriteLog(L"End CheckSQLServerInstallation2 dwRet=%d", static_cast<int>(status));
    return static_cast<DWORD>(status);
}

DWORD CheckBackupServerInstallation(const wchar_t* host, bool* installed) {
    LSTATUS rc = ServerFlag(host, kServerComponentsKeys[0], installed);
    if (*installed) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS && !IsNotFound(rc)) return static_cast<DWORD>(rc);
    rc = ServerFlag(host, kServerComponentsKeys[1], installed);
    return IsNotFound(rc) ? ERROR_SUCCESS : static_cast<DWORD>(rc);
}

bool IsPrimaryBackupServer(const wchar_t* host) { return ServerTypeIs(host, kServerTypePrimary); }
bool IsStandAloneBackupServer(const wchar_t* host) { return ServerTypeIs(host, kServerTypeStandAlone); }

DWORD GetNoxWebServiceInfo(const wchar_t* host, DWORD* port, std::wstring* url) {
    return WebServiceInfo(host, kNoxWebServiceKey, port, url);
}

DWORD GetDovWebServerInfo(const wchar_t* host, DWORD* port, std::wstring* url) {
    return WebServiceInfo(host, kDovWebServerKey, port, url);
}

DWORD GetNoxVersion(const wchar_t* host, NodeFacts* facts) {
    HostKey key;
    if (const LSTATUS rc = key.Open(host, kNoxVersionKey, ViewA(host))) return static_cast<DWORD>(rc);
    std::wstring text;
    const struct {
        const wchar_t* name;
        DWORD* value;
        bool optional;
    } numbers[] = {
        {L"Major", &facts->agentMajor, false},
        {L"Minor", &facts->agentMinor, false},
        {L"Build", &facts->agentBuild, false},
        {L"ProductType", &facts->productType, true},
        {L"UpdateVersionNumber", &facts->updateVersion, true},
    };
    for (const auto& n : numbers) {
        text.clear();
        const LSTATUS rc = key.Text(n.name, kTextBytes, &text);
        if (rc == ERROR_FILE_NOT_FOUND && n.optional) {
            *n.value = 0;
            continue;
        }
        if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
        *n.value = LeadingNumber(text);
    }
    return ERROR_SUCCESS;
}

DWORD GetNoxGuid(const wchar_t* host, std::wstring* guid) {
    HostKey key;
    LSTATUS rc = key.Open(host, kNoxKey, ViewA(host));
    std::wstring text;
    if (rc == ERROR_SUCCESS) rc = key.Text(L"GUID", kGuidBytes, &text);
    if (rc == ERROR_SUCCESS && !text.empty()) {
        // DecryptNodeGuid: the text cut at 779 characters, into 260.
        text.resize(std::min(text.size(), kGuidTextChars));
        std::vector<wchar_t> plain(kGuidChars, L'\0');
        DWORD count = kGuidChars;
        if (QxDecryptFromString(text.c_str(), plain.data(), &count)) *guid = std::wstring(plain.data());
    }
    return static_cast<DWORD>(rc);
}

DWORD GetBackupServerVersion(const wchar_t* host, DWORD* major, DWORD* minor, DWORD* build) {
    std::string packed;
    LSTATUS rc = ERROR_FILE_NOT_FOUND;
    for (const wchar_t* path : kServerProductsKeys) {
        HostKey key;
        rc = key.Open(host, path, ViewB(host));
        if (rc == ERROR_SUCCESS) rc = key.Bytes(L"HalcyonYk", kPackedVersionBytes, &packed);
        if (!IsNotFound(rc)) break;
    }
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    // The version word lies at bytes 8 to 11; a shorter value holds none.
    if (packed.size() < 12) return ERROR_INVALID_DATA;
    const uint32_t word = plat::LoadLe<uint32_t>(packed.data() + 8);
    *major = (word >> 8) & 0xFF;
    *minor = word & 0x0F;
    *build = word >> 16;
    return ERROR_SUCCESS;
}

DWORD GetBackupServerPortProtocol(const wchar_t* host, DWORD* port, std::wstring* protocol) {
    HostKey key;
    LSTATUS rc = key.Open(host, kServerAdminServiceKey, ViewB(host));
    if (rc == ERROR_SUCCESS) rc = key.Dword(L"port", port);
    if (rc == ERROR_SUCCESS) rc = key.Text(L"transport", kTextBytes, protocol);
    return static_cast<DWORD>(rc);
}

DWORD GetOsInfo(const wchar_t* host, std::wstring* version, std::wstring* name, std::wstring* wordSize) {
    HostKey key;
    if (const LSTATUS rc = key.Open(host, kWindowsKey, 0)) return static_cast<DWORD>(rc);
    LSTATUS first = key.Text(L"CurrentVersion", kTextBytes, version);
    if (first == ERROR_SUCCESS && !version->empty()) {
        std::wstring build;
        if (const LSTATUS rc = key.Text(L"CurrentBuild", kTextBytes, &build)) return static_cast<DWORD>(rc);
        if (!build.empty()) *version += L"(" + build + L")";
    }
    const LSTATUS rc = key.Text(L"ProductName", kTextBytes, name);
    if (first == ERROR_SUCCESS) first = rc;
    if (first != ERROR_SUCCESS) return static_cast<DWORD>(first);
    HostKey wow;
    *wordSize = wow.Open(host, L"SOFTWARE\\Wow6432Node", 0) == ERROR_SUCCESS ? L"64-bit" : L"32-bit";
    return ERROR_SUCCESS;
}

DWORD ScanRemoteNode(const wchar_t* host, const wchar_t* user, const wchar_t* password, NodeFacts* facts) {
    WriteLog(L"Begin Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_scanRemoteNode");
    DWORD result = ERROR_SUCCESS;
    if (host && *host) {
        if (!user || !*user || !password) {
            result = ERROR_LOGON_FAILURE;
        } else {
            ProbeSession probe;
            probe.SetHost(host);
            result = probe.ImpersonateForHost(user, password);
            if (result == ERROR_SUCCESS) result = probe.ConnectHost(user, password);
            if (result == ERROR_SUCCESS) result = probe.PrepareRegistry();
            NodeFacts found;
            if (result == ERROR_SUCCESS) result = GatherFacts(probe.host(), &found);
            if (result == ERROR_SUCCESS) *facts = found;
            result = probe.End(result);
        }
    }
    WriteLog(L"End Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_scanRemoteNode");
    return result;
}

DWORD GetRemoteDovInfo(const wchar_t* localUser, const wchar_t* localDomain, const wchar_t* localPassword,
                       const wchar_t* host, const wchar_t* user, const wchar_t* password, DovFacts* facts) {
    if (!host || !*host || !user || !*user || !password) return ERROR_SUCCESS;
    ProbeSession probe;
    probe.SetHost(host);
    DWORD result;
    if (!probe.host()) {
        result = probe.ImpersonateForHost(user, password);
    } else {
        if (!localUser || !*localUser || !localPassword) return ERROR_SUCCESS;
        if (localDomain && *localDomain) {
            result = ImpersonateUser(localUser, localDomain, localPassword);
        } else {
            std::wstring domain, name;
            SplitAccountName(localUser, &domain, &name);
            result = ImpersonateUser(name.c_str(), domain.c_str(), localPassword);
        }
    }
    if (result == ERROR_SUCCESS) result = probe.ConnectHost(user, password);
    if (result == ERROR_SUCCESS) result = probe.PrepareRegistry();
    DovFacts found;
    if (result == ERROR_SUCCESS) result = CheckDovInstallation(probe.host(), &found.installed);
    if (result == ERROR_SUCCESS && found.installed) result = GetDovWebServerInfo(probe.host(), &found.port, &found.url);
    if (result == ERROR_SUCCESS) *facts = found;
    return probe.End(result);
}

}  // namespace webnative
