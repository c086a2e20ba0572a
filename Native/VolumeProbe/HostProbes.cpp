/*
 * Answers questions about the host from three sources: the platform's version and processor data,
 * the registry, and the partition tables of its disks. The functions share no state and can be
 * called in any order. The registry checks are layered: ReadKey holds the open key, QueryDword
 * reads one number, and Opened and QueryLogged add the log lines. The Exchange checks build on
 * these and give up at the first key or value that cannot be read.
 */
#include "HostProbes.h"

#include <cstring>

#include "Disks.h"
#include "OffhostDetails.h"
#include "R2VDLog.h"
#include "Registry.h"
#include "SystemInfo.h"
#include "Text.h"

namespace {

constexpr BYTE kLdmPartitionType = 0x42;
// The logical disk manager's data partition of GPT disks.
constexpr GUID kLdmDataPartition = {0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};

// A key opened for reading; closed when it goes out of scope.
class ReadKey {
public:
    // The constructor does not report a failed open, so callers test Status() before they use
    // Get().
    ReadKey(const wchar_t* path, DWORD extraAccess = 0) {
        rc_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | extraAccess, &key_);
    }
    // Only a successful open leaves a handle to close.
    ~ReadKey() {
        if (rc_ == ERROR_SUCCESS) RegCloseKey(key_);
    }
    // A copy would close the same handle a second time.
    ReadKey(const ReadKey&) = delete;
    ReadKey& operator=(const ReadKey&) = delete;
    LSTATUS Status() const { return rc_; }
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
    LSTATUS rc_ = ERROR_FILE_NOT_FOUND;
};

// Accepts only a REG_DWORD of exactly four bytes. A four-byte REG_BINARY, for instance, is read
// without error but refused as ERROR_INVALID_DATA. The reason for a failure is left in the last
// error, where QueryLogged picks it up.
bool QueryDword(HKEY key, const wchar_t* name, DWORD* value) {
    DWORD type = 0, size = sizeof *value;
    const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    if (rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof *value) return true;
    SetLastError(rc == ERROR_SUCCESS ? ERROR_INVALID_DATA : static_cast<DWORD>(rc));
    return false;
}

// Whether key, opened at path, is open; when not, why and the line failure
// are logged.
bool Opened(const ReadKey& key, const wchar_t* path, const wchar_t* failure) {
    if (key.Status() == ERROR_SUCCESS) return true;
    // The registry functions return their error instead of setting the last error, so it is stored
    // here for the log line that follows.
    SetLastError(static_cast<DWORD>(key.Status()));
    ProbeLog().Write(L"Failed to open Key %s, Last Error = %u.", path, GetLastError());
    ProbeLog().Write(L"%s", failure);
    return false;
}

// QueryDword, with a failure logged as Opened logs one.
bool QueryLogged(HKEY key, const wchar_t* name, DWORD* value, const wchar_t* failure) {
    if (QueryDword(key, name, value)) return true;
    ProbeLog().Write(L"Failed to query value of %s, Last Error = %u.", name, GetLastError());
    ProbeLog().Write(L"%s", failure);
    return false;
}

// The newer Exchange setups: the key opens and the four version values read.
bool CheckMsiProduct(const wchar_t* keyPath, DWORD wantedMajor, const wchar_t* failure) {
    ReadKey key(keyPath);
    if (!Opened(key, keyPath, failure)) return false;
    DWORD values[4] = {};
    const wchar_t* names[4] = {L"MsiProductMajor", L"MsiProductMinor", L"MsiBuildMajor", L"MsiBuildMinor"};
    // All four values must be readable, although only the major version is compared afterwards. A
    // setup key without MsiBuildMinor therefore fails the check even when its major version fits.
    for (int i = 0; i < 4; ++i) {
        if (!QueryLogged(key.Get(), names[i], &values[i], failure)) return false;
    }
    return values[0] == wantedMajor;
}

bool CheckExchange2K3() {
    const wchar_t* path = L"SOFTWARE\\Microsoft\\Exchange\\Setup";
    const wchar_t* failure = L"Check Exchange 2K3 failed, this shouldn't be a 2K3 Exchange.";
    ReadKey key(path);
    if (!Opened(key, path, failure)) return false;
    DWORD version = 0, build = 0;
    for (const auto& [name, value] :
         {std::pair{L"Services Version", &version}, std::pair{L"ServicePackBuild", &build}}) {
        // ServicePackBuild only has to exist as a number; its value does not affect the answer.
        if (!QueryLogged(key.Get(), name, value, failure)) return false;
    }
    // Only 65 passes: 65 / 10 is 6 and 65 % 10 is 5.
    return version / 10 == 6 && version % 10 == 5;
}

}  // namespace

std::wstring GetOsName() {
    std::wstring name = L"Unrecognized OS";
    plat::OsVersionInfo v;
    if (!plat::GetOsVersion(&v)) return name;
    plat::ProcessorInfo cpu;
    plat::GetProcessorInfo(&cpu);
    // Product type 1 is a workstation; any other value takes the server name.
    const bool workstation = v.productType == 1;
    const std::wstring& sp = v.csdVersion;
    const DWORD major = v.majorVersion, minor = v.minorVersion;
    switch (v.platformId) {
        case 0:
            return L"Microsoft Win32s";
        case 1:
            // The release letter is looked for in the second character of the service pack text,
            // as in " C". The size test keeps sp[1] inside the string when the text is empty or a
            // single character.
            if (major == 4 && minor == 0)
                return std::wstring(L"Microsoft Windows 95") +
                       (sp.size() > 1 && (sp[1] == L'C' || sp[1] == L'B') ? L" OSR2" : L"");
            if (major == 4 && minor == 10)
                return std::wstring(L"Microsoft Windows 98") + (sp.size() > 1 && sp[1] == L'A' ? L" SE" : L"");
            if (major == 4 && minor == 90) return L"Microsoft Windows Millennium Edition";
            return name;
        case 2:
            if (major == 6 && minor == 2) return workstation ? L"Windows 8" : L"Windows Server 2012";
            if (major == 6 && minor == 1) return workstation ? L"Windows 7" : L"Windows Server 2008 R2";
            if (major == 6 && minor == 0) return workstation ? L"Windows Vista" : L"Windows Server Longhorn";
            if (major == 5 && minor == 2) {
                // No release-2 system metric exists on this host.
                if (!workstation) return L"Microsoft Windows Server 2003";
                if (cpu.processorArchitecture == PROCESSOR_ARCHITECTURE_AMD64)
                    return L"Microsoft Windows XP Professional x64 Edition";
                return L"Microsoft Windows Server 2003";
            }
            if (major == 5 && minor == 1) return L"Microsoft Windows XP";
            if (major == 5 && minor == 0) return L"Microsoft Windows 2000";
            // Takes every version up to 4 on this platform, whatever its minor number. Versions
            // matched by no line above, such as 6.3 or 10.0, come out as "Unrecognized OS".
            if (major <= 4) return L"Microsoft Windows NT";
            return name;
        default:
            return name;
    }
}

std::wstring GetCpuArchitecture() {
    plat::ProcessorInfo cpu;
    plat::GetProcessorInfo(&cpu);
    // The position in the table is the PROCESSOR_ARCHITECTURE value itself, 0 for X86 and 9 for
    // AMD64, so entries must not be reordered or left out. ARM64 is 12 and lies past the end: it
    // yields "Unknown Architecture", although Is64BitWindows counts it as 64-bit.
    static const wchar_t* const names[] = {L"X86",  L"MIPS",    L"ALPHA", L"PPA",   L"SHX",          L"ARM",
                                           L"IA64", L"ALPHA64", L"MSIL",  L"AMD64", L"IA32 on Win64"};
    if (cpu.processorArchitecture < sizeof names / sizeof names[0]) return names[cpu.processorArchitecture];
    return L"Unknown Architecture";
}

bool Is64BitWindows() {
    // A system with a 32-bit compatibility folder is 64-bit: a 64-bit host here.
    plat::ProcessorInfo cpu;
    plat::GetProcessorInfo(&cpu);
    return cpu.processorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
           cpu.processorArchitecture == PROCESSOR_ARCHITECTURE_IA64 ||
           cpu.processorArchitecture == PROCESSOR_ARCHITECTURE_ARM64;
}

DWORD FindInstalledProgram(const wchar_t* prefix, const wchar_t* part, bool use64BitView) {
    const std::wstring wantedPrefix = prefix ? prefix : L"", wantedPart = part ? part : L"";
    // The same view flag goes into both opens below, so the list of programs and their entries
    // come from one view of the registry.
    const DWORD view = use64BitView ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    ReadKey uninstall(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", view);
    if (uninstall.Status() != ERROR_SUCCESS) return 0;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256] = {};
        // Reset on every round, because the call replaces it with the length of the name it
        // returned.
        DWORD nameUnits = 256;
        const LSTATUS rc = RegEnumKeyExW(uninstall.Get(), index, name, &nameUnits, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return 0;
        if (rc != ERROR_SUCCESS) continue;
        HKEY entry = nullptr;
        if (RegOpenKeyExW(uninstall.Get(), name, 0, KEY_READ | view, &entry) != ERROR_SUCCESS) continue;
        std::wstring text;
        DWORD type = 0;
        const LSTATUS got = plat::RegGetString(entry, L"DisplayName", &text, &type);
        RegCloseKey(entry);
        // Entries without a readable display name, or with one that is not text, are passed over
        // and do not end the search.
        if (got != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
        // Both comparisons see only the first 255 units, so a part that starts later in a long
        // name is not found.
        text = text.substr(0, 255);  // the 512-byte buffer of the name
        // The empty test is needed because an empty prefix would match every program. The size
        // test rejects names shorter than the prefix.
        if (!wantedPrefix.empty() && text.size() >= wantedPrefix.size() &&
            plat::EqualsNoCase(text.substr(0, wantedPrefix.size()), wantedPrefix))
            return 1;
        if (!wantedPart.empty() && text.find(wantedPart) != std::wstring::npos) return 1;
    }
}

bool IsExchangeInstalled() {
    // The presence of either service key is enough; no value is read. Each temporary ReadKey
    // closes its key again by the end of the statement.
    return ReadKey(L"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS").Status() == ERROR_SUCCESS ||
           ReadKey(L"SYSTEM\\CurrentControlSet\\Services\\MSExchangeSA").Status() == ERROR_SUCCESS;
}

DWORD GetExchangeVersionCode() {
    // The checks run from the oldest version to the newest and the first match wins. Each one that
    // misses logs its failure lines, so a host with version 15 shows three failed checks before
    // its match.
    if (CheckExchange2K3()) return kExchange2003;
    if (CheckMsiProduct(L"SOFTWARE\\Microsoft\\Exchange\\v8.0\\Setup", 8,
                        L"Check Exchange 2K7 failed, this shouldn't be a 2K7 Exchange."))
        return kExchange2007;
    if (CheckMsiProduct(L"SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup", 14,
                        L"Check Exchange E14 failed, this shouldn't be a E14 Exchange."))
        return kExchange2010;
    if (CheckMsiProduct(L"SOFTWARE\\Microsoft\\ExchangeServer\\v15\\Setup", 15,
                        L"Check Exchange E15 failed, this shouldn't be a E15 Exchange."))
        return kExchange2013;
    return kExchangeNone;
}

DiskLayoutKind GetDiskLayoutKind(DWORD diskNumber) {
    plat::DriveLayout layout;
    if (plat::GetDriveLayout(diskNumber, &layout) != ERROR_SUCCESS) return DISK_LAYOUT_UNKNOWN;
    // An empty partition list gives the unknown kind whatever the style, so a basic answer means
    // that at least one partition was looked at.
    if (layout.partitions.empty()) return DISK_LAYOUT_UNKNOWN;
    switch (layout.style) {
        case plat::PartitionStyle::Raw:
            return DISK_LAYOUT_RAW;
        case plat::PartitionStyle::Mbr:
            // A single partition of the logical disk manager makes the whole disk dynamic; basic
            // is returned only after all of them were checked.
            for (const plat::PartitionInfo& p : layout.partitions)
                if (p.mbrType == kLdmPartitionType) return DISK_LAYOUT_MBR_DYNAMIC;
            return DISK_LAYOUT_MBR_BASIC;
        case plat::PartitionStyle::Gpt:
            for (const plat::PartitionInfo& p : layout.partitions)
                if (std::memcmp(&p.gptType, &kLdmDataPartition, sizeof(GUID)) == 0) return DISK_LAYOUT_GPT_DYNAMIC;
            return DISK_LAYOUT_GPT_BASIC;
    }
    return DISK_LAYOUT_UNKNOWN;
}
