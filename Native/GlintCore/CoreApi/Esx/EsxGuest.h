// The probe runs of an ESX guest: a fresh private work folder per run, the
// probe program started from CoreApi's folder and waited for (killed after
// its time), and the volume details result file read whole within a limit.
#pragma once

#include <string>
#include <vector>

#include "CoreApiEsxGuest.h"
#include "WinTypes.h"

namespace coreapi {

// One probe run's work folder and result file.
struct ProbeFolder {
    std::wstring guid;    // braced GUID text
    std::wstring folder;  // the work folder
    std::wstring result;  // the result file in it
};

// Makes a new work folder below <executable folder>\temp, owner-only, that no
// one else made; false when it cannot.
bool PrepareProbeFolder(const wchar_t* resultName, ProbeFolder* out);
// Starts the program (a name beside CoreApi) with the arguments and waits at
// most timeoutMs; a program still running then is killed. False when it could
// not be started.
bool RunProbe(const std::wstring& program, const std::vector<std::wstring>& args, DWORD timeoutMs);

// The facts read from a volume details result file.
struct GuestFacts {
    std::wstring computerName;
    std::wstring osName;
    std::wstring architecture;
    uint32_t is64Bit = 0;
    uint32_t sqlWriter = 0;
    uint32_t exchangeVersion = 0;
    uint32_t dynamicDisk = 0;
    bool storageSpaces = false;
};
// Reads the file into *facts, stopping at the first short read; *info, when
// given, gets each field the moment it is read. False when anything was
// missing. Files above kMaxProbeResultBytes are not read.
bool ReadVolumeDetails(const std::wstring& path, GuestFacts* facts, EsxVmInfo* info);
constexpr uint64_t kMaxProbeResultBytes = 64u << 20;

constexpr DWORD kProbeWaitMs = 3600 * 1000;

}  // namespace coreapi
