#include "Mount/MountWorker.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ActivityLog.h"
#include "Crypto.h"
#include "DiskList/ConfigFile.h"
#include "DiskList/DiskChain.h"
#include "Driver/DriverCalls.h"
#include "Driver/Trampoline.h"
#include "Errors.h"
#include "Guid.h"
#include "Module.h"
#include "Module/MountLog.h"
#include "Module/MountSettings.h"
#include "Module/SessionLocks.h"
#include "Text.h"
#include "Time.h"
#include "Volumes/VolumePlumbing.h"

namespace {

DWORD g_nextSignature = 0;

DWORD TakeDiskSignature() {
    if (g_nextSignature) return std::exchange(g_nextSignature, 0);
    return static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Writes the activity message of a refused lock (session number, root folder)
// through the activity log library, when it is there.
void LogLockRefused(DWORD sessionNumber, const wchar_t* rootFolder) {
    plat::Library lib;
    if (lib.Load(ThisLibraryFolder() + L"/libLog.so") != ERROR_SUCCESS) return;
    if (auto fn = reinterpret_cast<PFN_JobLogActivity>(lib.GetProc("JobLogActivity")))
        fn(nullptr, 2, 0, 7938, static_cast<uint32_t>(sessionNumber), rootFolder);
}

void WriteVolumeId(DWORD signature, wchar_t* buffer, DWORD size) {
    if (!buffer || size == 0) return;
    const std::wstring text = std::to_wstring(static_cast<int32_t>(signature));
    const size_t n = std::min<size_t>(text.size(), size - 1);
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = 0;
}

// A path block: NT-form paths, each NUL-ended, then one more NUL.
std::u16string PathBlock(const std::vector<std::wstring>& paths) {
    std::u16string block;
    for (const std::wstring& p : paths) {
        block += plat::ToU16(ToNtPath(p));
        block.push_back(0);
    }
    block.push_back(0);
    return block;
}

}  // namespace

void SetNextDiskSignatureForTesting(DWORD signature) { g_nextSignature = signature; }

const wchar_t* SponsorName(const VDMountSponsor* sponsor) {
    static const wchar_t* const kNames[] = {L"Unknown",        L"Exchange GRT Catalog Job", L"Exchange GRT Restore Job",
                                            L"File Copy Job",  L"Catalog-less Restore Job", L"Restore Browse",
                                            L"Restore Search", L"Mount to Drive Letter",    L"Explorer Extension"};
    if (!sponsor) return kNames[0];
    if (sponsor->dwSponsorType > 8) {
        VdLog().Log(kLogWarning, 0, L"Invalid mount sponsor :%u", sponsor->dwSponsorType);
        return kNames[0];
    }
    return kNames[sponsor->dwSponsorType];
}

DWORD VDMountInternal(const wchar_t* pszRootFolder, const wchar_t* UserName, const wchar_t* Password, DWORD dwSessNo,
                      const BYTE* pSessionKey, const wchar_t* VolumeName, BYTE ReadOnly, const VDMountSponsor* sponsor,
                      const wchar_t* pszMountName, wchar_t* pszVolumeID, DWORD volumeIdSize) {
    auto& log = VdLog();
    log.Log(kLogInfo, 0, L"VDMountInternal Begin");
    log.Log(kLogInfo, 0, L"************************Start of Mount a Virtual Disk***************************");
    log.Log(kLogInfo, 0, L"RootFolder\t\t:%s", pszRootFolder ? pszRootFolder : L"");
    log.Log(kLogInfo, 0, L"UserName\t\t:%s", UserName ? UserName : L"");
    log.Log(kLogInfo, 0, L"SessionNo\t\t:%d", dwSessNo);
    log.Log(kLogInfo, 0, L"VolumeName\t\t:%s", VolumeName ? VolumeName : L"");
    log.Log(kLogInfo, 0, L"ReadOnly\t\t:%s", ReadOnly ? L"True" : L"False");
    log.Log(kLogInfo, 0, L"MountPath\t\t:%s", pszMountName ? pszMountName : L"");
    log.Log(kLogInfo, 0, L"MountSponsor\t:%s", SponsorName(sponsor));
    if (pSessionKey) log.Log(kLogInfo, 0, L"Mount a encryption session.");
    if (ReadMountSetting(L"ForceWritable") && ReadOnly) {
        ReadOnly = 0;
        log.Log(kLogInfo, 0, L"Force mount a writable volume.");
    }
    auto finish = [&](DWORD code) {
        if (code == ERROR_SUCCESS)
            log.Log(kLogInfo, 0, L"VDMountInternal end");
        else
            log.Log(kLogError, code, L"VDMountInternal end with %d", code);
        log.Log(kLogInfo, 0, L"************************End of Mount a Virtual Disk*****************************");
        log.Log(kLogInfo, 0, L"");
        return code;
    };
    if (!pszRootFolder || !pszRootFolder[0] || !VolumeName || !pszMountName) return finish(ERROR_INVALID_PARAMETER);

    std::wstring root = pszRootFolder;
    if (root.back() != L'\\') root += L'\\';
    const std::wstring sessionFolder = root + plat::Format(L"VStore\\S%010u\\", dwSessNo);
    ConfigFile config(sessionFolder, std::wstring(VolumeName) + L"\\");
    std::wstring cacheFolder;
    (void)GetCacheFilePath(sessionFolder, &cacheFolder);
    log.Log(kLogInfo, 0, L"Cache file path:%s", cacheFolder.c_str());
    DWORD volumeType = 0;
    if (IsCtfPresent(sessionFolder)) {
        log.Log(kLogInfo, 0, L"read config from ctf file");
        config.GetDiskListFromCtf(&volumeType);
    } else {
        log.Log(kLogInfo, 0, L"read config from xml file");
        config.GetDiskListFromXML(&volumeType);
    }
    const auto& disks = config.Disks();
    if (disks.empty()) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"Failed to get volume information");
        return finish(ERROR_INVALID_PARAMETER);
    }
    log.Log(kLogInfo, 0, L"Get volume disk extend succeed, volume type:%d, disk count:%d", volumeType, disks.size());
    log.Log(kLogInfo, 0, L"Volume Type is %d. There are %d disks.", volumeType, disks.size());
    const bool noTrampoline = ReadMountSetting(L"NoUseUmdf") != 0;
    if (noTrampoline && IsMSVHD(disks[0].path) != 1) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"Cannot mount the vhd(%s) if no use UMDF driver",
                disks[0].path.c_str());
        return finish(ERROR_INVALID_PARAMETER);
    }
    const DWORD signature = TakeDiskSignature();
    if (LockSession(pszRootFolder, dwSessNo, signature) != ERROR_SUCCESS) {
        LogLockRefused(dwSessNo, pszRootFolder);
        return finish(VDMOUNT_E_SESSION_LOCK);
    }
    const DWORD retries = ReadMountSetting(L"MountRetry");
    if (retries) log.Log(kLogInfo, 0, L"Mount retry %d times\n", retries);
    const bool mbrOnly = IsMbrOnlySystem();

    DWORD code = ERROR_SUCCESS;
    for (DWORD attempt = 0;; ++attempt) {
        bool retry = false;
        uint64_t session = kNoTrampolineSession;
        bool deviceOpen = false;
        std::vector<VDBusDiskSpec> specs(disks.size());
        std::vector<std::u16string> blocks(disks.size());
        uint64_t total = 0;
        code = ERROR_SUCCESS;
        if (!noTrampoline) {
            if (OpenUmdfDriver() != ERROR_SUCCESS) {
                log.Log(kLogError, VDMOUNT_E_DRIVER, L"Open UMDF driver failed.");
                code = VDMOUNT_E_DRIVER;
            } else {
                deviceOpen = true;
                code = OpenTrampolineSession(pszRootFolder, UserName, Password, dwSessNo, pSessionKey, &session);
                if (code != ERROR_SUCCESS)
                    log.Log(kLogError, code, L"Open session %s %d failed.", pszRootFolder, dwSessNo);
            }
        }
        for (size_t i = 0; code == ERROR_SUCCESS && i < disks.size(); ++i) {
            log.Log(kLogInfo, 0, L"VHD file name %s.", disks[i].path.c_str());
            VDBusDiskSpec& spec = specs[i];
            spec.qwOffset = disks[i].offset;
            spec.qwLength = disks[i].length;
            spec.dwDiskNumber = DiskNumberFromFileName(disks[i].path);
            std::vector<std::wstring> paths;
            if (!noTrampoline) {
                code = OpenTrampolineVhd(session, spec.dwDiskNumber, &spec.hVhd);
                if (code != ERROR_SUCCESS)
                    log.Log(kLogError, code, L"Open Vhd %s failed from UMDF", disks[i].path.c_str());
                paths.push_back(disks[i].path);
            } else {
                code = GetParentDiskList(disks[i].path, &paths);
                if (code != ERROR_SUCCESS) log.Log(kLogError, code, L"Failed to Get Parent Disk List");
            }
            if (code != ERROR_SUCCESS) break;
            blocks[i] = PathBlock(paths);
            spec.pszPaths = blocks[i].c_str();
            spec.dwPathBytes = static_cast<uint32_t>(blocks[i].size() * 2);
            total += spec.qwLength;
        }
        const std::u16string nativeFolder = plat::ToU16(ToNtPath(sessionFolder));
        const std::u16string volumeName = plat::ToU16(VolumeName);
        const std::u16string mountName = plat::ToU16(pszMountName);
        const std::u16string nativeCache = plat::ToU16(ToNtPath(cacheFolder));
        VDBusMountRequest request{};
        if (code == ERROR_SUCCESS) {
            request.dwSize = sizeof request;
            request.dwVolumeType = volumeType & 0xFF;
            request.dwDiskSignature = signature;
            request.bNoTrampoline = noTrampoline ? 1 : 0;
            request.bMbrOnly = mbrOnly ? 1 : 0;
            request.bReadOnly = ReadOnly;
            request.dwSectorSize = GetDiskSectorSize(specs.data());
            request.dwSponsorType = sponsor ? sponsor->dwSponsorType : 0;
            request.qwDiskCount = specs.size();
            request.pDisks = specs.data();
            request.hSession = session;
            request.pszSessionFolder = nativeFolder.c_str();
            request.pszVolumeName = volumeName.c_str();
            request.pszMountName = mountName.c_str();
            request.pszCacheFolder = nativeCache.c_str();
            request.VolumeGuid = plat::NewGuid();
            std::printf("Disksignature:%d\n", static_cast<int32_t>(signature));
            if (mbrOnly && total > 0x20000000000ull) {
                log.Log(kLogError, VDMOUNT_E_MBR_TOO_LARGE,
                        L"MBR disk does not support more than 2T volume.Its size is %I64d", total);
                code = VDMOUNT_E_MBR_TOO_LARGE;
            }
        }
        if (code == ERROR_SUCCESS) {
            const bool autoMountWasOn = QueryAutoMount() != 0;
            if (autoMountWasOn) SetAutoMount(0);
            code = MountImageFile(request);
            if (code != ERROR_SUCCESS) {
                log.Log(kLogError, code, L"Failed to mount disk");
                if (autoMountWasOn) SetAutoMount(1);
            } else {
                const DWORD attempts = GetSetMountPathRetry();
                DWORD mp = ERROR_NOT_READY;
                bool autoMountBack = !autoMountWasOn;
                for (DWORD a = 0; a < attempts; ++a) {
                    if (a) std::this_thread::sleep_for(std::chrono::seconds(1));
                    mp = mbrOnly ? Driver::Mount2MP(pszMountName, signature)
                                 : SetMountPointByGuidInThread(pszMountName, request.VolumeGuid, signature);
                    if (mp == ERROR_SUCCESS) {
                        log.Log(kLogInfo, 0, L"Set mount point succeed.");
                        WriteVolumeId(signature, pszVolumeID, volumeIdSize);
                        break;
                    }
                    if (a + 1 == 12 && !autoMountBack) {
                        SetAutoMount(1);
                        autoMountBack = true;
                    }
                }
                if (!autoMountBack) SetAutoMount(1);
                code = mp;
                if (code == ERROR_SUCCESS) {
                    if (IsValidMountedVolume(pszMountName)) {
                        const std::wstring volumePath = L"\\\\?\\Volume{" + plat::GuidToText(request.VolumeGuid) + L"}";
                        if (SkipVolumeFromBli(volumePath) == ERROR_SUCCESS)
                            log.Log(kLogInfo, 0, L"Skip volume %s from BLI driver", volumePath.c_str());
                        else
                            log.Log(kLogWarning, 0, L"Fail to skip volume %s from BLI driver", volumePath.c_str());
                    } else {
                        code = GetLastError();
                        DeleteMountPoint(signature, pszMountName);
                        log.Log(kLogError, code, L"Delete mount point %s, it is not a valid volume.", pszMountName);
                        if (code == ERROR_SUCCESS) code = 1005;
                    }
                }
                if (code != ERROR_SUCCESS) {
                    log.Log(kLogError, code, L"Failed to mount volume. Error code is %d", code);
                    if (ReadMountSetting(L"NoDelVDisk")) {
                        log.Log(kLogWarning, 0, L"Don't delet the mounted virtual disk.");
                        code = ERROR_SUCCESS;
                    } else {
                        // The unplug closes the trampoline session the disk held.
                        if (DismountImageFile(signature) == ERROR_SUCCESS) session = kNoTrampolineSession;
                        retry = true;
                    }
                }
            }
        }
        if (deviceOpen && code != ERROR_SUCCESS) CloseTrampolineSession(session);
        if (!(retry && attempt < retries)) break;
        log.Log(kLogInfo, 0, L"retry to  mount the volume");
    }
    if (code != ERROR_SUCCESS) UnLockSession(signature);
    return finish(code);
}
