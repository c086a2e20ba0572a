#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Bitmap/SessionBitmap.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "Files.h"
#include "HypervCtl.h"
#include "Hyperv/DrVolCallback.h"
#include "Hyperv/StandbyRoots.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "StandbyFuncsBitmap.h"
#include "StandbyFuncsHyperV.h"
#include "Secret.h"
#include "VhdFile.h"
#include "VolumePaths.h"

namespace {

constexpr DWORD kEInvalidArg = 0x80070057u;
constexpr wchar_t kBackupDevSig[] = L"BackupDev.sig";

struct ReaderOwner {
    IVHDFile* r = nullptr;
    ~ReaderOwner() {
        if (r) r->Release();
    }
};

std::wstring CutOneTrailingBackslash(std::wstring text) {
    if (!text.empty() && text.back() == L'\\') text.pop_back();
    return text;
}

DWORD DirOfMarkFile(const std::wstring& rootIn, const std::wstring& markFile, std::wstring* dir) {
    CModuleLog& log = GetModuleLog();
    if (!dir) return kEInvalidArg;
    dir->clear();
    if (rootIn.empty() || markFile.empty()) {
        log.Log(kLogError, kEInvalidArg, L"GetDirOfMarkFile_HyperV, empty input string");
        return kEInvalidArg;
    }
    const std::wstring root = CutOneTrailingBackslash(rootIn);
    std::wstring header;
    DWORD rc = GetHeaderRoot(root, header);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"GetDirOfMarkFile_HyperV, GetHeaderRoot failed, leaf = %s, rc = %d", root.c_str(), rc);
        header = root;
    }
    if (CheckFileInFolder(markFile, header)) {
        *dir = header;
        log.Log(kLogInfo, 0, L"GetDirOfMarkFile_HyperV, found the root in curr, root = %s", header.c_str());
        return ERROR_SUCCESS;
    }
    std::vector<std::wstring> chain;
    rc = GetBackupDestList(header.c_str(), chain);
    if (rc != ERROR_SUCCESS) return rc;
    for (const std::wstring& folder : chain) {
        if (CheckFileInFolder(markFile, folder)) {
            *dir = folder;
            log.Log(kLogInfo, 0, L"GetDirOfMarkFile_HyperV, found the root, root = %s", folder.c_str());
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// The first snapshot whose first .vhd/.avhd image lies in a session folder of
// a root whose header root holds the destination signature; that root's
// marker folder goes to dir (empty when none).
DWORD FindMarkFileInSessRoots(HypervCtl::IHvVm* vm, const std::wstring& markFile, std::wstring* dir) {
    CModuleLog& log = GetModuleLog();
    std::vector<HypervCtl::IHvSnapshot*> raw;
    DWORD rc = vm->GetSnapshots(&raw);
    std::vector<std::unique_ptr<HypervCtl::IHvSnapshot>> snapshots;
    for (auto* s : raw) snapshots.emplace_back(s);
    if (rc != ERROR_SUCCESS) return rc;
    for (const auto& snapshot : snapshots) {
        std::vector<std::wstring> images;
        if (snapshot->GetDiskImages(&images) != ERROR_SUCCESS) continue;
        std::wstring candidate;
        for (const std::wstring& image : images) {
            if (!IsVhdOrAvhd(image)) continue;
            std::wstring root, header;
            uint32_t sess = 0;
            if (GetRootAndSessNumFromPath(plat::ParentPath(image), root, sess) &&
                GetHeaderRoot(root, header) == ERROR_SUCCESS) {
                candidate = root;
                if (!CheckFileInFolder(kBackupDevSig, header)) {
                    log.Log(kLogInfo, 0,
                            L"GetDirOfMarkFile_HyperV, does not exist backdev under root = %s, find next one",
                            header.c_str());
                    candidate.clear();
                }
                break;
            }
        }
        if (!candidate.empty()) return DirOfMarkFile(candidate, markFile, dir);
    }
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" DWORD GetDirOfMarkFile_HyperV(const std::wstring& root, const std::wstring& markFile, std::wstring* dir) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"GetDirOfMarkFile_HyperV begin, root = %s, mark = %s", root.c_str(), markFile.c_str());
        const DWORD rc = CodeOf([&] { return DirOfMarkFile(root, markFile, dir); });
        log.Log(kLogInfo, rc, L"GetDirOfMarkFile_HyperV end, rc = %d", rc);
        return rc;
    });
}

extern "C" DWORD GetDirOfMarkFileByVm_HyperV(const std::wstring& vmGuid, const std::wstring& markFile,
                                             std::wstring* dir) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"GetDirOfMarkFileVm_HyperV begin, vm = %s, mark = %s", vmGuid.c_str(), markFile.c_str());
        if (!dir) return kEInvalidArg;
        DWORD rc = ERROR_SUCCESS;
        rc = CodeOf([&]() -> DWORD {
            dir->clear();
            if (vmGuid.empty() || markFile.empty()) {
                rc = kEInvalidArg;
            } else {
                std::unique_ptr<HypervCtl::IHvOperation> op(OpenHyperVOperation(L"", L"", L""));
                std::unique_ptr<HypervCtl::IHvVm> vm(op ? op->GetVmByGuid(vmGuid.c_str()) : nullptr);
                if (!op) {
                    rc = 0xFFFFFFFFu;
                } else if (!vm) {
                    rc = 0xFFFFFFFEu;
                } else {
                    rc = FindMarkFileInSessRoots(vm.get(), markFile, dir);
                    if (rc == ERROR_SUCCESS && dir->empty()) rc = ERROR_FILE_NOT_FOUND;
                }
            }
            return rc;
        });
        log.Log(kLogInfo, rc, L"GetDirOfMarkFileVm_HyperV end, rc = %d", rc);
        return rc;
    });
}

extern "C" DWORD GetOffcopySize_HyperV(const wchar_t* root, uint64_t* total) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        if (!root || !total) return kEInvalidArg;
        log.Log(kLogInfo, 0, L"GetOffcopySize_HyperV begin, input root = %s", root);
        *total = 0;
        DWORD rc = ERROR_SUCCESS;
        rc = CodeOf([&]() -> DWORD {
            std::wstring volume;
            rc = plat::GetVolumePathName(root, &volume);
            if (rc == ERROR_SUCCESS) {
                std::wstring header;
                rc = GetHeaderRoot(root, header);
                if (rc == ERROR_SUCCESS) rc = QxInitBackupDestForBackend(header.c_str(), nullptr, nullptr, nullptr);
                std::vector<std::wstring> chain;
                if (rc == ERROR_SUCCESS) rc = GetBackupDestList(header.c_str(), chain);
                if (rc == ERROR_SUCCESS) {
                    for (const std::wstring& folder : chain) {
                        std::vector<std::wstring> leaves;
                        if (GetLeafRoots(folder, leaves) != ERROR_SUCCESS) {
                            log.Log(kLogWarning, 0, L"GetOffcopySize_HyperV, get leaves failed, header = %s",
                                    folder.c_str());
                        }
                        for (const std::wstring& leaf : leaves) {
                            std::wstring leafVolume;
                            if (plat::GetVolumePathName(leaf, &leafVolume) != ERROR_SUCCESS ||
                                !IsEqualNoCase(leafVolume, volume))
                                continue;
                            uint64_t size = 0;
                            const DWORD one = QxGetFileSize(leaf.c_str(), &size);
                            if (one != ERROR_SUCCESS) {
                                log.Log(kLogWarning, one, L"GetOffcopySize_HyperV, get size failed, leaf = %s, rc = %d",
                                        leaf.c_str(), one);
                                continue;
                            }
                            *total += size;
                        }
                    }
                }
            }
            return rc;
        });
        log.Log(kLogInfo, rc, L"GetOffcopySize_HyperV end, input root = %s, total_size = %I64d, rc = %d", root,
                static_cast<long long>(*total), rc);
        return rc;
    });
}

extern "C" DWORD GetDiskSizeToSend(const HA_DEST_INFO* destination, uint32_t firstSession, uint32_t lastSession,
                                   const wchar_t* diskFile, uint64_t* size) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        if (!destination || !destination->DestPath || !diskFile || !*diskFile || !size) return kEInvalidArg;
        log.Log(kLogInfo, 0, L"GetDiskSizeToSend begin, root = %s, user = %s, first = %u, last = %u, disk = %s",
                destination->DestPath, destination->UserName ? destination->UserName : L"", firstSession, lastSession,
                diskFile);
        *size = 0;
        DWORD rc = ERROR_SUCCESS;
        rc = CodeOf([&]() -> DWORD {
            std::wstring folder;
            rc = HA_GetQxSessPathByRootAndNum(destination->DestPath, lastSession, folder);
            if (rc == ERROR_SUCCESS) {
                const std::wstring disk = folder + L"\\" + diskFile;
                uint32_t encryption = 0;
                std::wstring password;
                rc = GetNoxSessionPwd(destination->DestPath, lastSession, &encryption, password);
                if (rc != ERROR_SUCCESS) {
                    log.Log(kLogError, rc, L"CalcFileSize2Send, Get session pwd failed, rc = %d", rc);
                } else {
                    BYTE record[64];
                    MakeImageEncryptionRecord(password, record);
                    plat::WipeSecret(password);
                    ReaderOwner reader;
                    rc = CreateVHDFile(disk.c_str(), encryption != 0 ? record : nullptr, &reader.r);
                    plat::WipeSecret(record, sizeof(record));
                    if (rc != ERROR_SUCCESS || !reader.r) {
                        if (rc == ERROR_SUCCESS) rc = 0xFFFFFFFFu;
                        log.Log(kLogError, rc, L"CalcFileSize2Send, CreateVHDFile failed, rc = %d, path = %s", rc,
                                disk.c_str());
                    } else if (reader.r->GetDiskType() == 0) {
                        rc = VHDFILE_E_DISK_TYPE;
                    } else {
                        ULONGLONG diskSize = 0;
                        rc = reader.r->GetSize(&diskSize);
                        ByteRange question{0, static_cast<int64_t>(diskSize)};
                        ByteRange runs[64];
                        while (rc == ERROR_SUCCESS && question.Length > 0) {
                            int32_t count = 64;
                            rc = reader.r->QueryRange(&question, runs, &count);
                            if (rc != ERROR_SUCCESS && rc != VHDFILE_E_MORE_RUNS) break;
                            for (int32_t i = 0; i < count && i < 64; ++i)
                                *size += static_cast<uint64_t>(runs[i].Length);
                            if (rc == ERROR_SUCCESS) break;
                            // More runs than room: ask again from the end of the last one.
                            if (count <= 0) {
                                rc = 0xFFFFFFFFu;
                                break;
                            }
                            const int64_t end = runs[count - 1].Offset + runs[count - 1].Length;
                            if (end <= question.Offset) {
                                rc = 0xFFFFFFFFu;
                                break;
                            }
                            question.Length -= end - question.Offset;
                            question.Offset = end;
                            rc = ERROR_SUCCESS;
                        }
                    }
                }
            }
            return rc;
        });
        log.Log(kLogInfo, rc, L"GetDiskSizeToSend, rc = %d, size_to_send = %I64d", rc, static_cast<long long>(*size));
        return rc;
    });
}

extern "C" DWORD GetVuZidiLocalCopyPathForSnapNow_HyperV(const wchar_t* vmName, const wchar_t* vmGuid, wchar_t* buffer,
                                                         int32_t* characters) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"GetVuZidiLocalCopyPathForSnapNow_HyperV begin, vm = %s, guid = %s",
                vmName ? vmName : L"", vmGuid ? vmGuid : L"");
        if (!vmGuid || !characters) return kEInvalidArg;
        DWORD rc = ERROR_SUCCESS;
        rc = CodeOf([&]() -> DWORD {
            std::unique_ptr<CDrVolCbImp> cb(new CDrVolCbImp());
            rc = cb->Init(vmGuid, L"");
            std::wstring dir;
            if (rc != ERROR_SUCCESS) {
                log.Log(kLogError, rc, L"GetVuZidiLocalCopyPathForSnapNow_HyperV, cb Init failed, rc = %d", rc);
            } else if ((rc = cb->GetRootPath(&dir)) != ERROR_SUCCESS) {
                log.Log(kLogError, rc, L"GetVuZidiLocalCopyPathForSnapNow_HyperV, Get root path failed, rc = %d", rc);
            } else {
                const std::wstring path = EnsureTrailingBackslash(dir) + L"AdrConfigure_now.xml";
                const auto needed = static_cast<int32_t>(path.size() + 1);
                if (buffer && *characters >= needed) {
                    std::wmemcpy(buffer, path.c_str(), path.size() + 1);
                } else {
                    *characters = needed;
                    rc = ERROR_INSUFFICIENT_BUFFER;
                }
            }
            return rc;
        });
        log.Log(kLogInfo, rc, L"GetVuZidiLocalCopyPathForSnapNow_HyperV end, rc = %d", rc);
        return rc;
    });
}
