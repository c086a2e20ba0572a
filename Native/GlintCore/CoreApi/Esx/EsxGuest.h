// The probe runs of an ESX guest: a fresh private work folder per run, the
// probe program started from CoreApi's folder and waited for (killed after
// its time), and the volume details result file read whole within a limit.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CoreApiEsxGuest.h"
#include "Text.h"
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
// *startError, when given, gets the start's error.
bool RunProbe(const std::wstring& program, const std::vector<std::wstring>& args, DWORD timeoutMs,
              DWORD* startError = nullptr);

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
// missing (up to the Exchange version only, when withDynamicDisk is false).
// Files above kMaxProbeResultBytes are not read.
bool ReadVolumeDetails(const std::wstring& path, GuestFacts* facts, EsxVmInfo* info, bool withDynamicDisk = true);

// The volume probe's arguments: the seven texts, the result file, "/VolumeInfo",
// "-unique" and the work folder's GUID text.
std::vector<std::wstring> VolumeProbeArgs(const std::vector<std::wstring>& texts, const ProbeFolder& work);

// The guest's architecture through the volume probe run in a work folder of
// its own: *is32Bit becomes 1 when the guest is not 64-bit, else 0. 0, or
// 0xFFFFFFFF when the probe cannot run or its answer is incomplete.
DWORD GetGuestArchitecture(const std::vector<std::wstring>& texts, uint32_t* is32Bit);

// The seven texts of the exports, null ones as empty texts.
std::vector<std::wstring> ProbeTexts(const wchar_t* const (&texts)[7]);

// text cut to N - 1 characters, the rest of the field zero.
template <size_t N>
void CopyGuestText(char16_t (&field)[N], const std::wstring& text) {
    const std::string bytes = plat::ToUtf16LeBytes(text);
    const size_t n = std::min(bytes.size() / 2, N - 1);
    std::memcpy(field, bytes.data(), n * 2);
    std::fill(field + n, field + N, u'\0');
}
constexpr uint64_t kMaxProbeResultBytes = 64u << 20;

constexpr DWORD kProbeWaitMs = 3600 * 1000;

}  // namespace coreapi
