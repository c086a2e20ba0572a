#include "ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "DataRoot.h"
#include "Files.h"
#include "ProcessStart.h"
#include "Registry.h"
#include "RemoteHosts.h"
#include "ServiceConfig.h"
#include "SystemInfo.h"
#include "Text.h"
#include "Token.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

struct ServiceHandleObject {
    bool manager = false;
    DWORD access = 0;
    std::wstring name;  // a service handle's service
    std::string root;   // another host's data root (RemoteHosts.h); empty: this machine
};

namespace plat {

namespace {

constexpr const wchar_t* kServicesKey = L"SYSTEM\\CurrentControlSet\\Services\\";

// What the host keeps of a started service: its process, told apart from a
// later process of the same id by its start time, and whether a stop was
// asked.
struct HostState {
    long pid = 0;
    unsigned long long startTime = 0;
    bool stopAsked = false;
};

// root: another host's data root; empty: this machine's.
std::string StatePath(const std::string& root, const std::wstring& name) {
    std::string folded = ToUtf8(ToUpper(name));
    for (char& c : folded)
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    if (root.empty()) return DataRootFolder("services") + "/" + folded;
    (void)::mkdir((root + "/services").c_str(), 0700);
    return root + "/services/" + folded;
}

// Opens a service's entry in the registry of this machine (root empty) or of
// another host.
LSTATUS OpenServiceEntry(const std::string& root, const std::wstring& name, RegKey* key) {
    if (root.empty()) return key->Open(HKEY_LOCAL_MACHINE, kServicesKey + name, KEY_READ);
    RegKey machine;
    if (LSTATUS rc = OpenHostRootRegistry(root, machine.put())) return rc;
    return key->Open(machine.get(), kServicesKey + name, KEY_READ);
}

// The start time (clock ticks since boot) and run state of a process; false
// when it is gone.
bool ProcessFacts(long pid, unsigned long long* startTime, char* state) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    rest >> *state;
    // Fields 4 to 21, then the start time (22).
    for (int i = 4; i <= 21; ++i) rest >> field;
    rest >> *startTime;
    return !rest.fail();
}

bool IsRunning(const HostState& s) {
    if (s.pid <= 0) return false;
    unsigned long long start = 0;
    char state = 0;
    if (!ProcessFacts(s.pid, &start, &state)) return false;
    return start == s.startTime && state != 'Z' && state != 'X';
}

// The state file, locked for the caller's read and change.
class LockedState {
public:
    LockedState(const std::string& root, const std::wstring& name) : path_(StatePath(root, name)) {
        fd_.Reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd_) ::flock(fd_.Get(), LOCK_EX);
    }
    ~LockedState() {
        if (fd_) ::flock(fd_.Get(), LOCK_UN);
    }
    bool Ok() const { return static_cast<bool>(fd_); }
    HostState Read() {
        HostState s;
        char buf[128] = {};
        const ssize_t n = ::pread(fd_.Get(), buf, sizeof buf - 1, 0);
        if (n > 0) {
            int stop = 0;
            if (std::sscanf(buf, "%ld %llu %d", &s.pid, &s.startTime, &stop) == 3)
                s.stopAsked = stop != 0;
            else
                s = HostState{};
        }
        return s;
    }
    DWORD Write(const HostState& s) {
        char buf[128];
        const int n = std::snprintf(buf, sizeof buf, "%ld %llu %d\n", s.pid, s.startTime, s.stopAsked ? 1 : 0);
        if (::ftruncate(fd_.Get(), 0) != 0 || ::pwrite(fd_.Get(), buf, static_cast<size_t>(n), 0) != n)
            return Win32FromErrno(errno);
        return 0;
    }

private:
    std::string path_;
    UniqueFd fd_;
};

// The services of this machine (root empty) or of another host's data root.
class HostBackend final : public IServiceBackend {
public:
    explicit HostBackend(std::string root = std::string()) : root_(std::move(root)) {}

    DWORD Exists(const std::wstring& name) override {
        ProcessIdentityScope asMachine;  // the service manager is the machine's
        RegKey key;
        return OpenServiceEntry(root_, name, &key) == 0 ? 0 : ERROR_SERVICE_DOES_NOT_EXIST;
    }

    DWORD Query(const std::wstring& name, SERVICE_STATUS* status) override {
        ProcessIdentityScope asMachine;  // the service manager is the machine's
        if (DWORD rc = Exists(name)) return rc;
        LockedState locked(root_, name);
        if (!locked.Ok()) return Win32FromErrno(errno);
        const HostState s = locked.Read();
        *status = SERVICE_STATUS{};
        status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        if (IsRunning(s)) {
            status->dwCurrentState = s.stopAsked ? SERVICE_STOP_PENDING : SERVICE_RUNNING;
            status->dwControlsAccepted = SERVICE_ACCEPT_STOP;
            if (s.stopAsked) status->dwWaitHint = 2000;
        } else {
            status->dwCurrentState = SERVICE_STOPPED;
        }
        return 0;
    }

    DWORD Start(const std::wstring& name) override {
        ProcessIdentityScope asMachine;  // the service manager is the machine's
        RegKey key;
        if (OpenServiceEntry(root_, name, &key) != 0) return ERROR_SERVICE_DOES_NOT_EXIST;
        DWORD startType = 0;
        if (RegGetDword(key.get(), L"Start", &startType) == 0 && startType == 4) return ERROR_SERVICE_DISABLED;
        std::wstring imagePath;
        if (RegGetString(key.get(), L"ImagePath", &imagePath) != 0) return ERROR_FILE_NOT_FOUND;
        LockedState locked(root_, name);
        if (!locked.Ok()) return Win32FromErrno(errno);
        if (IsRunning(locked.Read())) return ERROR_SERVICE_ALREADY_RUNNING;
        DWORD pid = 0;
        if (DWORD rc = StartCommandLine(imagePath, L"", &pid)) return rc;
        HostState s;
        s.pid = static_cast<long>(pid);
        char state = 0;
        if (!ProcessFacts(s.pid, &s.startTime, &state)) return ERROR_SERVICE_REQUEST_TIMEOUT;  // ended at once
        return locked.Write(s);
    }

    DWORD Control(const std::wstring& name, DWORD control, SERVICE_STATUS* status) override {
        ProcessIdentityScope asMachine;  // the service manager is the machine's
        if (DWORD rc = Exists(name)) return rc;
        if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE)
            return ERROR_INVALID_SERVICE_CONTROL;
        {
            LockedState locked(root_, name);
            if (!locked.Ok()) return Win32FromErrno(errno);
            HostState s = locked.Read();
            if (!IsRunning(s)) {
                if (control == SERVICE_CONTROL_STOP) {
                    // The state is locked here: Query would wait for this very lock.
                    *status = SERVICE_STATUS{};
                    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
                    status->dwCurrentState = SERVICE_STOPPED;
                    return ERROR_SERVICE_NOT_ACTIVE;
                }
            } else if (control == SERVICE_CONTROL_STOP) {
                // Held by a descriptor of the process itself, checked to be the
                // one recorded, so the signal never reaches a reused id.
                UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(s.pid), 0)));
                if (pidfd && IsRunning(s) && ::syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGTERM, nullptr, 0) != 0 &&
                    errno != ESRCH)
                    return Win32FromErrno(errno);
                s.stopAsked = true;
                if (DWORD rc = locked.Write(s)) return rc;
            }
        }
        return Query(name, status);
    }

private:
    std::string root_;
};

// The services of another host's data root: its own backend, kept for the
// process.
IServiceBackend& RootServices(const std::string& root) {
    static std::mutex lock;
    static auto* backends = new std::map<std::string, std::unique_ptr<HostBackend>>;
    std::lock_guard<std::mutex> g(lock);
    std::unique_ptr<HostBackend>& b = (*backends)[root];
    if (!b) b = std::make_unique<HostBackend>(root);
    return *b;
}

class HostClock final : public IWaitClock {
public:
    DWORD Ticks() override {
        return static_cast<DWORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
    void Sleep(DWORD ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

std::atomic<IServiceBackend*> g_backend{nullptr};
std::atomic<IWaitClock*> g_clock{nullptr};

}  // namespace

IServiceBackend& HostServices() {
    static HostBackend* host = new HostBackend;
    return *host;
}
IServiceBackend& Services() {
    IServiceBackend* b = g_backend.load();
    return b ? *b : HostServices();
}
IServiceBackend* SetServices(IServiceBackend* backend) { return g_backend.exchange(backend); }

IWaitClock& WaitClock() {
    static HostClock* host = new HostClock;
    IWaitClock* c = g_clock.load();
    return c ? *c : *host;
}
IWaitClock* SetWaitClock(IWaitClock* clock) { return g_clock.exchange(clock); }

}  // namespace plat

namespace {

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// The services a handle's machine keeps: this machine's backend (which tests
// may replace) or another host's.
plat::IServiceBackend& ServicesOf(const ServiceHandleObject* h) {
    return h->root.empty() ? plat::Services() : plat::RootServices(h->root);
}

}  // namespace

SC_HANDLE OpenSCManagerW(const wchar_t* machineName, const wchar_t* /*databaseName*/, DWORD desiredAccess) {
    std::string root;
    if (!plat::IsThisMachineName(machineName)) {
        if (const DWORD rc = plat::ReachHost(machineName, &root)) {
            SetLastError(rc);
            return nullptr;
        }
    }
    auto* h = new ServiceHandleObject;
    h->manager = true;
    h->access = desiredAccess;
    h->root = root;
    return h;
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* serviceName, DWORD desiredAccess) {
    if (!manager || !manager->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!serviceName || !*serviceName) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (DWORD rc = ServicesOf(manager).Exists(serviceName)) {
        SetLastError(rc);
        return nullptr;
    }
    auto* h = new ServiceHandleObject;
    h->access = desiredAccess;
    h->name = serviceName;
    h->root = manager->root;
    return h;
}

BOOL StartServiceW(SC_HANDLE service, DWORD /*numArgs*/, const wchar_t** /*args*/) {
    if (!service || service->manager) return Fail(ERROR_INVALID_HANDLE);
    if ((service->access & SERVICE_START) == 0) return Fail(ERROR_ACCESS_DENIED);
    const DWORD rc = ServicesOf(service).Start(service->name);
    return rc ? Fail(rc) : TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    if (!service || service->manager) return Fail(ERROR_INVALID_HANDLE);
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD needed = control == SERVICE_CONTROL_STOP ? SERVICE_STOP : SERVICE_INTERROGATE;
    if ((service->access & needed) == 0) return Fail(ERROR_ACCESS_DENIED);
    const DWORD rc = ServicesOf(service).Control(service->name, control, status);
    return rc ? Fail(rc) : TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    if (!service || service->manager) return Fail(ERROR_INVALID_HANDLE);
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    if ((service->access & SERVICE_QUERY_STATUS) == 0) return Fail(ERROR_ACCESS_DENIED);
    const DWORD rc = ServicesOf(service).Query(service->name, status);
    return rc ? Fail(rc) : TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (!handle) return Fail(ERROR_INVALID_HANDLE);
    delete handle;
    return TRUE;
}

namespace plat {

DWORD GetServiceStartTypeOf(SC_HANDLE service, DWORD* startType) {
    if (!service || service->manager || !startType) return ERROR_INVALID_HANDLE;
    if ((service->access & SERVICE_QUERY_CONFIG) == 0) return ERROR_ACCESS_DENIED;
    return GetServiceStartType(service->name, startType, service->root);
}

DWORD ServiceStateOf(const wchar_t* machine, const wchar_t* service) {
    SC_HANDLE manager = OpenSCManagerW(machine, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return 0;
    SC_HANDLE handle = OpenServiceW(manager, service, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    const DWORD state = handle && QueryServiceStatus(handle, &status) ? status.dwCurrentState : 0;
    if (handle) CloseServiceHandle(handle);
    CloseServiceHandle(manager);
    return state;
}

namespace {

// A service manager or service handle, closed when it goes.
struct OwnedServiceHandle {
    explicit OwnedServiceHandle(SC_HANDLE handle) : h(handle) {}
    OwnedServiceHandle(const OwnedServiceHandle&) = delete;
    OwnedServiceHandle& operator=(const OwnedServiceHandle&) = delete;
    ~OwnedServiceHandle() {
        if (h) CloseServiceHandle(h);
    }
    SC_HANDLE h;
};

}  // namespace

DWORD StopServiceAndWait(const wchar_t* service, DWORD timeoutMs) {
    OwnedServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager.h) return GetLastError();
    OwnedServiceHandle handle{OpenServiceW(manager.h, service, SERVICE_STOP | SERVICE_QUERY_STATUS)};
    if (!handle.h) {
        const DWORD rc = GetLastError();
        return rc == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : rc;
    }
    SERVICE_STATUS status;
    if (!QueryServiceStatus(handle.h, &status)) return GetLastError();
    if (status.dwCurrentState == SERVICE_STOPPED) return 0;
    if (status.dwCurrentState != SERVICE_STOP_PENDING && !ControlService(handle.h, SERVICE_CONTROL_STOP, &status)) {
        // A service that stopped in between is what was asked for.
        if (const DWORD rc = GetLastError(); rc != ERROR_SERVICE_NOT_ACTIVE) return rc;
    }
    for (DWORD waited = 0;; waited += 1000) {
        if (!QueryServiceStatus(handle.h, &status)) return GetLastError();
        if (status.dwCurrentState == SERVICE_STOPPED) return 0;
        if (waited >= timeoutMs) return ERROR_SERVICE_REQUEST_TIMEOUT;
        WaitClock().Sleep(1000);
    }
}

DWORD StartServiceAndWait(const wchar_t* service) {
    OwnedServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager.h) return GetLastError();
    OwnedServiceHandle handle{OpenServiceW(manager.h, service, SERVICE_START | SERVICE_QUERY_STATUS)};
    if (!handle.h) return GetLastError();
    SERVICE_STATUS status;
    if (!StartServiceW(handle.h, 0, nullptr)) {
        const DWORD rc = GetLastError();
        return QueryServiceStatus(handle.h, &status) && status.dwCurrentState == SERVICE_RUNNING ? 0 : rc;
    }
    if (!QueryServiceStatus(handle.h, &status)) return GetLastError();
    DWORD checkPoint = status.dwCheckPoint;
    while (status.dwCurrentState == SERVICE_START_PENDING) {
        WaitClock().Sleep(status.dwWaitHint ? status.dwWaitHint : 1000);
        if (!QueryServiceStatus(handle.h, &status)) return GetLastError();
        if (status.dwCurrentState != SERVICE_START_PENDING || status.dwCheckPoint <= checkPoint) break;
        checkPoint = status.dwCheckPoint;
    }
    return status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING
               ? 0
               : ERROR_SERVICE_NOT_ACTIVE;
}

}  // namespace plat
