#include "Disks/WmiHostFacts.h"

#include "Helpers.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "StandbyFuncsHost.h"
#include "SystemInfo.h"
#include "Text.h"

using namespace WmiLayer;

namespace {

constexpr DWORD kErrorNotFound = 1168;  // ERROR_NOT_FOUND

// The first instance of a class, with one equality filter when given.
WmiObject FirstInstance(const WmiHostContext& context, const wchar_t* className, const wchar_t* property = nullptr,
                        const wchar_t* value = nullptr) {
    WmiEnumerator e(context.Service(), className);
    if (property) e.SetEqualFilter(property, value);
    (void)e.Start();  // a failed start yields no instance
    return WmiObject(e.Next());
}

// query(the first Win32_ComputerSystem instance, empty when there is none)
// after the begin line of exportName; onThrow when anything throws.
template <typename Query>
DWORD OnComputerSystem(const wchar_t* exportName, DWORD onThrow, Query query) {
    try {
        GetModuleLog().Log(kLogInfo, 0, L"begin %s", exportName);
        WmiHostContext context;
        const WmiObject computer = FirstInstance(context, L"Win32_ComputerSystem");
        return query(computer);
    } catch (...) {
        return onThrow;
    }
}

}  // namespace

WmiHostContext::WmiHostContext() : locator_(std::make_unique<WmiLocator>()), service_(std::make_unique<WmiService>()) {
    *service_ = WmiService(locator_->CreateWbemService(L"root\\cimv2"));
}

WmiHostContext::~WmiHostContext() {
    service_.reset();
    locator_.reset();
}

bool IsHeartbeatServicePresent(const WmiHostContext& context) {
    return FirstInstance(context, L"Win32_Service", L"Name", L"vmicheartbeat").IsValid();
}

bool IsMicrosoftBaseBoard(const WmiHostContext& context) {
    const WmiObject board = FirstInstance(context, L"Win32_BaseBoard");
    return board && plat::EqualsNoCase(board.GetProperty(L"Manufacturer"), L"Microsoft Corporation");
}

std::vector<std::wstring> GetReadyCdromDrives(const WmiHostContext& context) {
    std::vector<std::wstring> drives;
    WmiEnumerator e(context.Service(), L"Win32_CDROMDrive");
    e.SetEqualFilter(L"Availability", L"3");
    (void)e.Start();
    while (IWbemClassObject* p = e.Next()) {
        std::wstring drive = WmiObject(p).GetProperty(L"Drive");
        if (drive.empty()) continue;  // no root to start anything from
        if (drive.back() != L'\\') drive.push_back(L'\\');
        drives.push_back(drive);
    }
    return drives;
}

extern "C" bool IsHyperVRole() {
    return plat::GuardExport(kStandbyExports, false, [&]() -> bool {
        try {
            GetModuleLog().Log(kLogInfo, 0, L"begin to call IsHyperVRole");
            WmiHostContext context;
            const bool role = FirstInstance(context, L"Win32_ServerFeature", L"ID", L"20").IsValid();
            GetModuleLog().Log(kLogInfo, 0, L"end IsHyperVRole, ret=%s", role ? L"true" : L"false");
            return role;
        } catch (...) {
            return false;
        }
    });
}

extern "C" uint16_t GetHostCPUArchitecture() {
    return plat::GuardExport(kStandbyExports, 0, [&]() -> uint16_t {
        GetModuleLog().Log(kLogInfo, 0, L"begin GetHostCPUArchitecture");
        plat::ProcessorInfo cpu;
        plat::GetProcessorInfo(&cpu);
        GetModuleLog().Log(kLogInfo, 0, L"finish GetHostCPUArchitecture, ret=%u",
                           static_cast<unsigned>(cpu.processorArchitecture));
        return cpu.processorArchitecture;
    });
}

extern "C" DWORD GetHostPhysicalMemory(uint64_t* bytes) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return OnComputerSystem(L"GetHostPhysicalMemory", 0, [&](const WmiObject& computer) -> DWORD {
            // Without a computer system or its property the size is 0.
            const std::wstring text = computer.GetProperty(L"TotalPhysicalMemory");
            const uint64_t size =
                text.empty() || text.size() > 20 || text.find_first_not_of(L"0123456789") != std::wstring::npos
                    ? 0
                    : std::stoull(text);
            if (bytes) *bytes = size;
            GetModuleLog().Log(kLogInfo, 0, L"finish GetHostPhysicalMemory, size=%lld", static_cast<long long>(size));
            return 0;
        });
    });
}

extern "C" DWORD GetHostProcessorCount(uint32_t* count) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return OnComputerSystem(L"GetHostProcessorCount", kErrorNotFound, [&](const WmiObject& computer) -> DWORD {
            if (!computer) {
                GetModuleLog().Log(kLogError, kErrorNotFound, L"fail to get processor count, ec=%u", kErrorNotFound);
                return kErrorNotFound;
            }
            const int32_t processors = computer.GetLongProperty(L"NumberOfProcessors", -1);
            const int32_t logical = computer.GetLongProperty(L"NumberOfLogicalProcessors", -1);
            if (count) *count = static_cast<uint32_t>(logical);
            GetModuleLog().Log(kLogInfo, 0, L"finish GetHostProcessorCount, count=%d", processors);
            return 0;
        });
    });
}
