#include "Guest/GuestId.h"

#include <cstdio>

#include "Errors.h"
#include "Module/ModuleBase.h"
#include "StandbyFuncsGuest.h"

namespace {

constexpr WORD kSuiteEnterprise = 0x2;
constexpr WORD kSuiteDatacenter = 0x80;
constexpr WORD kSuitePersonal = 0x200;
constexpr WORD kSuiteBlade = 0x400;
constexpr WORD kSuiteStorageServer = 0x2000;
constexpr WORD kSuiteComputeServer = 0x4000;
constexpr BYTE kWorkstation = 1;

bool Has(const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; }

struct GuestRow {
    const wchar_t* contains;
    const wchar_t* plus1;
    const wchar_t* plus2;
    const wchar_t* minus;
    const wchar_t* id;
};

// Tested in order; the first row whose tests all hold gives the identifier.
constexpr GuestRow kRows[] = {
    {L"Microsoft Windows XP Professional", L"x64", nullptr, nullptr, L"winXPPro64Guest"},
    {L"Microsoft Windows XP Professional", nullptr, nullptr, L"x64", L"winXPProGuest"},
    {L"Microsoft Windows 7", nullptr, nullptr, L"64-bit", L"windows7Guest"},
    {L"Microsoft Windows 7", L"64-bit", nullptr, nullptr, L"windows7_64Guest"},
    {L"Microsoft Windows Server 2008", L"32-bit", nullptr, nullptr, L"winLonghornGuest"},
    {L"Microsoft Windows Server 2008", L"64-bit", nullptr, L"R2", L"winLonghorn64Guest"},
    {L"Microsoft Windows Server 2008", L"64-bit", L"R2", nullptr, L"windows7Server64Guest"},
    {L"Microsoft Windows Server 2003", L"Enterprise", nullptr, L"x64", L"winNetEnterpriseGuest"},
    {L"Microsoft Windows Server 2003", L"Standard", nullptr, L"x64", L"winNetStandardGuest"},
    {L"Microsoft Windows Server 2003", L"Web", nullptr, L"x64", L"winNetWebGuest"},
    {L"Microsoft Windows Server 2003", L"Datacenter", nullptr, L"x64", L"winNetDatacenterGuest"},
    {L"Microsoft Windows Server 2003", L"Enterprise", L"x64", nullptr, L"winNetEnterprise64Guest"},
    {L"Microsoft Windows Server 2003", L"Standard", L"x64", nullptr, L"winNetStandard64Guest"},
    {L"Microsoft Windows Server 2003", L"Datacenter", L"x64", nullptr, L"winNetDatacenter64Guest"},
    {L"Microsoft Windows Server 2003", L"Small Business Server", nullptr, L"x64", L"winNetBusinessGuest"},
    {L"Microsoft Windows Server 2003", nullptr, nullptr, L"x64", L"winNetEnterpriseGuest"},
    {L"Microsoft Windows Server 2003", L"x64", nullptr, nullptr, L"winNetEnterprise64Guest"},
    {L"Microsoft Windows Vista", L"32-bit", nullptr, nullptr, L"winVistaGuest"},
    {L"Microsoft Windows Vista", L"64-bit", nullptr, nullptr, L"winVista64Guest"},
    {L"Microsoft Windows 8", nullptr, nullptr, L"64-bit", L"windows8Guest"},
    {L"Microsoft Windows 8", L"64-bit", nullptr, nullptr, L"windows8_64Guest"},
    {L"Microsoft Windows 12", L"64-bit", nullptr, nullptr, L"windows8Server64Guest"},
};

const wchar_t* ServerEdition2003(WORD arch, WORD suite) {
    if (arch == PROCESSOR_ARCHITECTURE_IA64) {
        if (suite & kSuiteDatacenter) return L"Datacenter Edition for Itanium-based Systems";
        if (suite & kSuiteEnterprise) return L"Enterprise Edition for Itanium-based Systems";
        return L"";
    }
    if (arch == PROCESSOR_ARCHITECTURE_AMD64) {
        if (suite & kSuiteDatacenter) return L"Datacenter x64 Edition";
        if (suite & kSuiteEnterprise) return L"Enterprise x64 Edition";
        return L"Standard x64 Edition";
    }
    if (suite & kSuiteComputeServer) return L"Compute Cluster Edition";
    if (suite & kSuiteDatacenter) return L"Datacenter Edition";
    if (suite & kSuiteEnterprise) return L"Enterprise Edition";
    if (suite & kSuiteBlade) return L"Web Edition";
    return L"Standard Edition";
}

}  // namespace

bool ReadHostOsFacts(HostOsFacts& facts) {
    if (!plat::GetOsVersion(&facts.version)) return false;
    plat::ProcessorInfo cpu;
    plat::GetProcessorInfo(&cpu);
    facts.architecture = cpu.processorArchitecture;
    facts.serverR2 = 0;  // no R2 release of a server system here
    return true;
}

DWORD BuildOSDescription(const HostOsFacts& facts, std::wstring& description) {
    description.clear();
    const plat::OsVersionInfo& v = facts.version;
    if (v.platformId != 2 || v.majorVersion < 5) {
        (void)std::fputs("This sample does not support this version of Windows.\n", stdout);
        return 0;
    }
    const bool workstation = v.productType == kWorkstation;
    std::wstring d = L"Microsoft ";
    if (v.majorVersion == 6 && v.minorVersion == 0) {
        d += workstation ? L"Windows Vista" : L"Windows Server 2008 ";
    } else if (v.majorVersion == 6 && v.minorVersion == 1) {
        d += workstation ? L"Windows 7 " : L"Windows Server 2008 R2";
    } else if (v.majorVersion == 6 && v.minorVersion == 2) {
        d += workstation ? L"Windows 8 " : L"Windows 12";
    } else if (v.majorVersion == 5 && v.minorVersion == 2) {
        if (facts.serverR2 != 0) {
            d += L"Windows Server 2003 R2 ";
        } else if (v.suiteMask == kSuiteStorageServer) {
            d += L"Windows Storage Server 2003";
        } else if (workstation && facts.architecture == PROCESSOR_ARCHITECTURE_AMD64) {
            d += L"Windows XP Professional x64 Edition";
        } else {
            d += L"Windows Server 2003 ";
        }
        if (!workstation) d += ServerEdition2003(facts.architecture, v.suiteMask);
    } else if (v.majorVersion == 5 && v.minorVersion == 1) {
        d += L"Windows XP ";
        d += (v.suiteMask & kSuitePersonal) ? L"Home Edition" : L"Professional";
    }
    if (v.majorVersion >= 6) {
        if (facts.architecture == PROCESSOR_ARCHITECTURE_AMD64)
            d += L", 64-bit";
        else if (facts.architecture == PROCESSOR_ARCHITECTURE_INTEL)
            d += L", 32-bit";
    }
    description = d;
    return 1;
}

DWORD GetHostOSDescription(std::wstring& description) {
    description.clear();
    HostOsFacts facts;
    if (!ReadHostOsFacts(facts)) return 0;
    return BuildOSDescription(facts, description);
}

DWORD MapOSDescriptionToGuestId(const std::wstring& description, std::wstring& guestId) {
    guestId.clear();
    if (description.empty()) {
        (void)std::fputs("Invalid OS type.\n", stdout);
        return 0;
    }
    for (const GuestRow& r : kRows) {
        if (!Has(description, r.contains)) continue;
        if (r.plus1 && !Has(description, r.plus1)) continue;
        if (r.plus2 && !Has(description, r.plus2)) continue;
        if (r.minus && Has(description, r.minus)) continue;
        guestId = r.id;
        break;
    }
    return guestId.empty() ? 0 : 1;
}

extern "C" DWORD GetGuestID(std::wstring& guestId) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        std::wstring description;
        if (GetHostOSDescription(description) == 0) return 0u;
        return MapOSDescriptionToGuestId(description, guestId);
    });
}
