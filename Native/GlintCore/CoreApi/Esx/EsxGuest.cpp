#include "Esx/EsxGuest.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "Coding.h"
#include "CoreApiMain.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "LogLevels.h"
#include "Module.h"
#include "OffhostDetails.h"
#include "ProcessStart.h"
#include "ProcessWatch.h"
#include "Text.h"

namespace coreapi {

namespace {

constexpr DWORD kFailed = 0xFFFFFFFFu;
constexpr uint32_t kBusTypeSpaces = 16;  // STORAGE_BUS_TYPE of a storage space

// Reads the file front to back; every read must give exactly what it asks.
class Cursor {
public:
    explicit Cursor(const std::string& bytes) : bytes_(bytes) {}
    const uint8_t* Take(size_t n) {
        if (bytes_.size() - at_ < n) return nullptr;
        const auto* p = reinterpret_cast<const uint8_t*>(bytes_.data()) + at_;
        at_ += n;
        return p;
    }
    bool U32(uint32_t* v) {
        const uint8_t* p = Take(4);
        if (p) *v = plat::LoadLe<uint32_t>(p);
        return p != nullptr;
    }
    bool Text(size_t chars, std::wstring* out) {
        const uint8_t* p = Take(chars * 2);
        if (!p) return false;
        size_t n = 0;
        while (n < chars && plat::LoadLe<uint16_t>(p + n * 2) != 0) ++n;
        *out = plat::FromUtf16LeBytes(p, n * 2);
        return true;
    }

private:
    const std::string& bytes_;
    size_t at_ = 0;
};

bool ReadGuest(const std::wstring& path, GuestFacts* facts, EsxVmInfo* info, bool withDynamicDisk) {
    uint64_t size = 0;
    if (plat::GetFileSize64(path, &size) != 0 || size > kMaxProbeResultBytes) return false;
    std::string bytes;
    if (plat::ReadWholeFile(path, &bytes) != 0 || bytes.size() > kMaxProbeResultBytes) return false;
    Cursor c(bytes);
    uint32_t volumes = 0;
    if (!c.U32(&volumes) || volumes == 0) return false;
    for (uint32_t v = 0; v < volumes; ++v) {
        const uint8_t* record = c.Take(sizeof(OffhostVolumeRecord));
        if (!record) return false;
        const uint32_t extents = plat::LoadLe<uint32_t>(record + offsetof(OffhostVolumeRecord, extentCount));
        const uint32_t mountPoints = plat::LoadLe<uint32_t>(record + offsetof(OffhostVolumeRecord, mountPointCount));
        for (uint32_t m = 0; m < mountPoints; ++m)
            if (!c.Take(sizeof(OffhostMountPoint))) return false;
        for (uint32_t e = 0; e < extents; ++e) {
            const uint8_t* extent = c.Take(sizeof(OffhostDiskExtent));
            if (!extent) return false;
            if (plat::LoadLe<uint32_t>(extent + offsetof(OffhostDiskExtent, busType)) == kBusTypeSpaces) {
                facts->storageSpaces = true;
                if (info) info->hasStorageSpaces = 1;
            }
        }
    }
    if (!c.Text(kOffhostNameUnits, &facts->computerName)) return false;
    if (!c.Text(kOffhostPathUnits, &facts->osName)) return false;
    if (info) CopyGuestText(info->osName, facts->osName);
    if (!c.Text(kOffhostPathUnits, &facts->architecture) || !c.U32(&facts->is64Bit)) return false;
    if (!c.U32(&facts->sqlWriter)) return false;
    if (info) info->hasSqlWriter = facts->sqlWriter ? 1 : 0;
    if (!c.U32(&facts->exchangeVersion)) return false;
    if (info) info->hasExchange = facts->exchangeVersion ? 1 : 0;
    if (!withDynamicDisk) return true;
    if (!c.U32(&facts->dynamicDisk)) return false;
    if (info) info->hasDynamicDisk = facts->dynamicDisk ? 1 : 0;
    return true;
}

}  // namespace

bool ReadVolumeDetails(const std::wstring& path, GuestFacts* facts, EsxVmInfo* info, bool withDynamicDisk) {
    return ReadGuest(path, facts, info, withDynamicDisk);
}

std::vector<std::wstring> ProbeTexts(const wchar_t* const (&texts)[7]) {
    std::vector<std::wstring> out;
    for (const wchar_t* t : texts) out.emplace_back(t ? t : L"");
    return out;
}

std::vector<std::wstring> VolumeProbeArgs(const std::vector<std::wstring>& texts, const ProbeFolder& work) {
    std::vector<std::wstring> args = texts;
    args.insert(args.end(), {work.result, L"/VolumeInfo", L"-unique", work.guid});
    return args;
}

DWORD GetGuestArchitecture(const std::vector<std::wstring>& texts, uint32_t* is32Bit) {
    ProbeFolder work;
    if (!PrepareProbeFolder(kOffhostDetailsFileName, &work)) return kFailed;
    DWORD rc = kFailed;
    GuestFacts facts;
    if (RunProbe(L"VixVolumeProbe", VolumeProbeArgs(texts, work), kProbeWaitMs) &&
        ReadVolumeDetails(work.result, &facts, nullptr, false)) {
        *is32Bit = facts.is64Bit == 0 ? 1 : 0;
        rc = 0;
    }
    (void)DeleteFolderTree(work.folder.c_str(), TRUE);
    return rc;
}

bool PrepareProbeFolder(const wchar_t* resultName, ProbeFolder* out) {
    GUID guid{};
    NewGuid(guid);
    out->guid = GuidToBracedUpper(guid);
    const std::wstring temp = plat::JoinPath(plat::ParentPath(plat::GetExecutablePath()), L"temp");
    out->folder = plat::JoinPath(temp, out->guid);
    out->result = plat::JoinPath(out->folder, resultName);
    // An old folder of the name goes first; the new one must be ours alone.
    (void)DeleteFolderTree(out->folder.c_str(), TRUE);
    if (plat::CreateDirectoryTree(temp) != 0 || !CreateDirectoryW(out->folder)) {
        ApiLog().Log(kLogError, kFailed, L"QxGetApplicationDetailsInESXVM::ZwAGCreateDirectoryRecursive(%s) failed",
                     out->folder.c_str());
        return false;
    }
    return true;
}

bool RunProbe(const std::wstring& program, const std::vector<std::wstring>& args, DWORD timeoutMs, DWORD* startError) {
    plat::ProcessStart start;
    start.program = ModuleFolder() + L"/" + program;
    start.args = args;
    DWORD pid = 0;
    if (const DWORD rc = plat::StartProcess(start, &pid); rc != 0) {
        if (startError) *startError = rc;
        return false;
    }
    std::unique_ptr<plat::ProcessWatch> watch;
    if (plat::ProcessWatch::Open(pid, &watch) == 0 && watch->Wait(timeoutMs) == WAIT_TIMEOUT) {
        ApiLog().Log(kLogError, WAIT_TIMEOUT,
                     L"QxGetApplicationDetailsInESXVM::Child process did not return in one hour [%u, %u]", pid, pid);
        (void)watch->Terminate();
    }
    watch.reset();
    DWORD code = 0;
    (void)plat::WaitProcess(pid, &code);
    return true;
}

}  // namespace coreapi

using coreapi::GuestFacts;
using coreapi::ProbeFolder;

extern "C" DWORD QxGetESXVMInfo(EsxVmInfo* info, const wchar_t* text1, const wchar_t* text2, const wchar_t* text3,
                                const wchar_t* text4, const wchar_t* text5, const wchar_t* text6,
                                const wchar_t* text7) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        if (!info) return 0xFFFFFFFFu;
        ProbeFolder work;
        if (!coreapi::PrepareProbeFolder(kOffhostDetailsFileName, &work)) return 0xFFFFFFFFu;
        const std::vector<std::wstring> args =
            coreapi::VolumeProbeArgs(coreapi::ProbeTexts({text1, text2, text3, text4, text5, text6, text7}), work);
        DWORD rc = 0xFFFFFFFFu;
        if (coreapi::RunProbe(L"VixVolumeProbe", args, coreapi::kProbeWaitMs)) {
            GuestFacts facts;
            if (coreapi::ReadVolumeDetails(work.result, &facts, info)) rc = 0;
        }
        (void)DeleteFolderTree(work.folder.c_str(), TRUE);
        return rc;
    });
}
