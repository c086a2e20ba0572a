/*
 * Answers questions about the operating system and the machine by turning uname, sysconf,
 * gethostname and a registry value into the records and names that Windows code expects. The
 * version query looks first at a test record guarded by g_versionLock and goes to the host when
 * none is set. The other queries keep no state and ask the system anew on each call.
 */
#include "SystemInfo.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "Registry.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

std::mutex g_versionLock;
std::unique_ptr<OsVersionInfo> g_testVersion;

}  // namespace

void SetOsVersionForTesting(const OsVersionInfo* info) {
    std::lock_guard<std::mutex> g(g_versionLock);
    g_testVersion = info ? std::make_unique<OsVersionInfo>(*info) : nullptr;
}

bool GetOsVersion(OsVersionInfo* info) {
    {
        std::lock_guard<std::mutex> g(g_versionLock);
        if (g_testVersion) {
            if (info) *info = *g_testVersion;
            return true;
        }
    }
    struct utsname u;
    if (::uname(&u) != 0) return false;
    OsVersionInfo v;
    v.majorVersion = 10;
    v.minorVersion = 0;
    v.platformId = 2;
    v.productType = 3;
    v.csdVersion = FromUtf8(u.release);
    // The kernel's major.minor as build number digits keeps it visible in banners.
    unsigned kmaj = 0, kmin = 0;
    // Release 5.15.0 gives 5 * 1000 + 15 = 5015. A release that does not start with two numbers
    // leaves buildNumber at 0.
    if (std::sscanf(u.release, "%u.%u", &kmaj, &kmin) == 2) v.buildNumber = kmaj * 1000 + kmin;
    if (info) *info = v;
    return true;
}

void GetProcessorInfo(ProcessorInfo* info) {
    ProcessorInfo p;
    struct utsname u;
    if (::uname(&u) == 0) {
        if (std::strcmp(u.machine, "x86_64") == 0)
            p.processorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
        else if (std::strcmp(u.machine, "aarch64") == 0)
            p.processorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
        else if (u.machine[0] == 'i' && std::strstr(u.machine, "86"))
            p.processorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
        else if (std::strncmp(u.machine, "arm", 3) == 0)
            p.processorArchitecture = PROCESSOR_ARCHITECTURE_ARM;
    }
    p.pageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
    p.numberOfProcessors = static_cast<DWORD>(::sysconf(_SC_NPROCESSORS_ONLN));
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. Eight processors give
    // (1 << 8) - 1 = 0xFF.
    p.activeProcessorMask = p.numberOfProcessors >= 64 ? ~0ull : ((1ull << p.numberOfProcessors) - 1);
    p.allocationGranularity = 65536;
    p.minimumApplicationAddress = 0x10000;
    p.maximumApplicationAddress = 0x7FFFFFFEFFFFull;
    p.processorType = p.processorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? 8664 : 0;
    if (info) *info = p;
}

std::wstring GetComputerName(bool netbios) {
    char buf[256] = {};
    // One byte less than the zeroed buffer is offered, so the text stays terminated even when the
    // host name is cut.
    if (::gethostname(buf, sizeof buf - 1) != 0) return L"LOCALHOST";
    std::wstring name = FromUtf8(buf);
    if (netbios) {
        const size_t dot = name.find(L'.');
        if (dot != std::wstring::npos) name.resize(dot);
        name = ToUpper(name);
        // For example buildserver-east-02.lab is cut at the dot, upper-cased and then shortened to
        // BUILDSERVER-EAS.
        if (name.size() > 15) name.resize(15);
    }
    return name;
}

bool GetComputerFqdn(std::wstring* name) {
    char buf[256] = {};
    if (!name || ::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return false;
    std::wstring host = FromUtf8(buf), suffix;
    const size_t dot = host.find(L'.');
    if (dot != std::wstring::npos) {
        suffix = host.substr(dot + 1);
        host.resize(dot);
    }
    RegKey parameters;
    std::wstring domain;
    DWORD type = 0;
    // A Domain value that is missing or empty leaves the suffix taken from the host name. Host
    // name host1.lab with Domain corp gives host1.corp; without Domain it gives host1.lab.
    if (parameters.Open(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters") ==
            ERROR_SUCCESS &&
        RegGetString(parameters.get(), L"Domain", &domain, &type) == ERROR_SUCCESS && !domain.empty())
        suffix = domain;
    *name = suffix.empty() ? host : host + L"." + suffix;
    return true;
}

bool IsUefiFirmware() {
    struct stat st;
    // The kernel provides this folder when it was started through EFI, so its presence is the
    // whole test.
    return ::stat("/sys/firmware/efi", &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace plat
