#include "Sessions/BitmapBuild.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "Bitmap/SessionBitmap.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "FileAccess.h"
#include "Files.h"
#include "Hyperv/StandbyRoots.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "NameMatch.h"
#include "Process.h"
#include "RecoveryCore.h"
#include "Secret.h"
#include "Sessions/ConversionSessions.h"
#include "StandbyFuncsBitmap.h"
#include "StandbyFuncsSessions.h"
#include "StandbyFuncsUtil.h"
#include "Text.h"
#include "VhdFile.h"

namespace {

constexpr DWORD kBitmapBytes = 4096;  // data bytes asked of each GetBitmap
constexpr DWORD kSectorsPerRound = kBitmapBytes * 8;
constexpr DWORD kErrorOpenFailed = 110;  // the open succeeded without a reader
constexpr DWORD kErrorDirNotEmpty = 145;

// The C run time's access codes: 0, 2 (missing), 13 (denied).
int AccessCode(const std::wstring& path) {
    const DWORD rc = plat::CheckAccess(path, kAccessReadWrite);
    if (rc == ERROR_SUCCESS) return 0;
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return 2;
    return 13;
}

bool EndsWithNoCase(const std::wstring& s, const wchar_t* tail) {
    const size_t n = std::wcslen(tail);
    return s.size() >= n && IsEqualNoCase(s.substr(s.size() - n), tail);
}

// A listing of folder, sorted by name (the order the host gives is none).
DWORD ListFolder(const std::wstring& folder, std::vector<plat::DirEntry>& entries) {
    entries.clear();
    DWORD rc = plat::Fs().List(folder, &entries);
    if (rc != ERROR_SUCCESS) return rc;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return ERROR_SUCCESS;
}

std::wstring BitmapNameOf(const std::wstring& image) { return image.substr(0, image.size() - 3) + L"Bitmap"; }

struct ReaderOwner {
    IVHDFile* r = nullptr;
    ~ReaderOwner() {
        if (r) r->Release();
    }
};

DWORD WriteBitmapFile(const wchar_t* fn, IVHDFile* reader, plat::IFile& out, const std::wstring& target) {
    CModuleLog& log = GetModuleLog();
    ULONGLONG size = 0;
    DISK_GEOMETRY g{};
    DWORD rc = reader->GetSize(&size);
    if (rc == ERROR_SUCCESS) rc = reader->GetGeometry(&g);
    if (rc != ERROR_SUCCESS) return rc;
    if (g.BytesPerSector == 0) {
        // A geometry without a sector size cannot give a sector count.
        log.Log(kLogError, ERROR_INVALID_DATA, L"%s(): bytes per sector is 0, file = %s", fn, target.c_str());
        return ERROR_INVALID_DATA;
    }
    const int64_t total = static_cast<int64_t>(size / g.BytesPerSector);
    log.Log(kLogDetail, 0, L"%s(): Disk size           = [%lld]", fn, static_cast<long long>(size));
    log.Log(kLogDetail, 0, L"%s(): Total sectors       = [%lld]", fn, static_cast<long long>(total));
    log.Log(kLogDetail, 0, L"%s(): Cylinders           = [%lld]", fn, static_cast<long long>(g.Cylinders));
    log.Log(kLogDetail, 0, L"%s(): Media type          = [%u]", fn, g.MediaType);
    log.Log(kLogDetail, 0, L"%s(): Tracks per cylinder = [%u]", fn, g.TracksPerCylinder);
    log.Log(kLogDetail, 0, L"%s(): Sectors per track   = [%u]", fn, g.SectorsPerTrack);
    log.Log(kLogDetail, 0, L"%s(): Bytes per sector    = [%u]", fn, g.BytesPerSector);

    BITMAP_HEADER header{};
    header.Version = 1;
    const DWORD type = reader->GetDiskType();
    header.Differencing = (type == kVhdFileDifferencing || type == kVhdFileNativeDiff) ? 1 : 0;
    header.TotalSectors = total;
    rc = plat::WriteAll(out, 0, &header, sizeof(header));
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s(): write disk bitmap file header failed, rc = %d", fn, rc);
        return rc;
    }
    std::vector<uint8_t> buffer(offsetof(SectorBitmap, Bits) + kBitmapBytes);
    auto* bitmap = reinterpret_cast<SectorBitmap*>(buffer.data());
    uint64_t at = sizeof(header);
    int64_t start = 0;
    uint64_t sum = 0;
    for (;;) {
        rc = reader->GetBitmap(start, static_cast<int32_t>(kBitmapBytes), bitmap);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"%s() failed for GetBitMap(%lld, %d, %p), rc = [%d]", fn,
                    static_cast<long long>(start), kBitmapBytes, static_cast<void*>(bitmap), rc);
            return rc;
        }
        const uint64_t count = std::min<uint64_t>(bitmap->SectorCount, kSectorsPerRound);
        const size_t bytes = static_cast<size_t>((count + 7) / 8);
        if (bytes) {
            rc = plat::WriteAll(out, at, bitmap->Bits, bytes);
            if (rc != ERROR_SUCCESS) {
                log.Log(kLogError, rc, L"%s() failed at WriteFile(%p, %p, %d, NULL), rc = [%d]", fn,
                        static_cast<void*>(&out), static_cast<void*>(bitmap->Bits), static_cast<int>(bytes), rc);
                return rc;
            }
            at += bytes;
        }
        sum += count;
        if (count < kSectorsPerRound) {
            log.Log(kLogWarning, 0, L"%s(): reaches the end of bitmap, total sectors = [%lld]", fn,
                    static_cast<long long>(sum));
            return ERROR_SUCCESS;
        }
        start = static_cast<int64_t>(bitmap->FirstSector + count);
    }
}

DWORD CreateBitmap4NoxFileImpl(const wchar_t* sessionFolder, const wchar_t* bitmapFolder, const wchar_t* image) {
    static const wchar_t* fn = L"CreateBitmap4NoxFile";
    CModuleLog& log = GetModuleLog();
    if (!sessionFolder || !bitmapFolder || !image) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s() failed due to invalid parameters", fn);
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring source = std::wstring(sessionFolder) + L"\\" + image;
    std::wstring target = std::wstring(bitmapFolder) + L"\\" + image;
    if (source.size() > 260 || target.size() > 260 || target.size() < 10 || !plat::IsSingleComponent(image)) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s() failed due to invalid parameters", fn);
        return ERROR_INVALID_PARAMETER;
    }
    target = BitmapNameOf(target);
    std::wstring root;
    uint32_t sess = 0;
    if (!GetRootAndSessNumFromPath(sessionFolder, root, sess)) {
        log.Log(kLogError, 0xFFFFFFFFu, L"%s() failed to get root and sess_num from path [%s]", fn, sessionFolder);
        return 0xFFFFFFFFu;
    }
    uint32_t encryption = 0;
    std::wstring password;
    DWORD rc = GetNoxSessionPwd(root, sess, &encryption, password);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s() CalcFileSize2Send, Get session pwd failed, rc = %d", fn, rc);
        return rc;
    }
    BYTE record[64];
    MakeImageEncryptionRecord(password, record);
    plat::WipeSecret(password);

    // The bitmap is written under a temporary name and renamed when complete.
    const std::wstring temp = target + L".tmp";
    std::unique_ptr<plat::IFile> out;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
    rc = plat::Fs().Open(temp, mode, &out);
    if (rc != ERROR_SUCCESS) {
        plat::WipeSecret(record, sizeof(record));
        log.Log(kLogError, rc, L"%s() failed to create bitmap file [%s], rc = [%d]", fn, target.c_str(), rc);
        return rc;
    }
    ReaderOwner reader;
    rc = CreateVHDFileEx(source.c_str(), 0x80000000u, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         encryption != 0 ? record : nullptr, &reader.r);
    plat::WipeSecret(record, sizeof(record));
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s(): Open Nox VHD [%s] failed, rc = 0x%08X", fn, source.c_str(), rc);
    } else if (!reader.r) {
        rc = kErrorOpenFailed;
        log.Log(kLogError, rc, L"%s(): Open Nox VHD [%s] failed, pVHD is NULL", fn, source.c_str());
    } else {
        rc = WriteBitmapFile(fn, reader.r, *out, target);
    }
    if (rc == ERROR_SUCCESS) rc = out->Sync();
    out.reset();
    if (rc == ERROR_SUCCESS) rc = plat::Fs().Rename(temp, target, true);
    if (rc != ERROR_SUCCESS) (void)plat::Fs().Delete(temp);
    log.Log(kLogInfo, rc, L"%s() finished, ret = [%d]", fn, rc);
    return rc;
}

}  // namespace

SessLockHolder::~SessLockHolder() { Attach(nullptr); }

void SessLockHolder::Attach(IQxSessLck* lock) {
    Unlock();
    if (lock_) lock_->Release();
    lock_ = lock;
}

DWORD SessLockHolder::Lock(const SessionLockRequest& request, std::vector<SessionLockHolder>& holders) {
    if (!lock_) return 0x80070057u;
    if (locked_) return kErrAlreadyLocked;
    const DWORD rc = lock_->LckSess(&request, &holders);
    if (rc == ERROR_SUCCESS) locked_ = true;
    return rc;
}

void SessLockHolder::Unlock() {
    if (locked_ && lock_) lock_->UnLckSess();
    locked_ = false;
}

std::wstring PartialBitmapFolder(const std::wstring& bitmapRoot, const std::wstring& sessName) {
    return bitmapRoot + L"\\~" + sessName + L".partial";
}

bool ValidateSession(const std::wstring& sessionFolder) {
    if (sessionFolder.empty()) return false;
    std::wstring folder = sessionFolder;
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    const std::wstring path = folder + L"\\BackupInfo.XML";
    BackupInfoRecord record;
    const DWORD rc = ReadBackupInfoXml(path.c_str(), &record);
    if (rc != ERROR_SUCCESS) {
        GetModuleLog().Log(kLogWarning, rc, L"%s Failed to read %s, rc = %d", L"ValidateSession", path.c_str(), rc);
        return false;
    }
    return IsEqualNoCase(record.BackupStatus.Status, L"Finished");
}

DWORD CreateBitmap4SessionEx(const wchar_t* sessionsFolder, const wchar_t* bitmapRoot, const wchar_t* sessName,
                             uint32_t overwrite) {
    static const wchar_t* fn = L"CreateBitmap4SessionEx";
    CModuleLog& log = GetModuleLog();
    if (!sessionsFolder || !bitmapRoot || !sessName || !plat::IsSingleComponent(sessName)) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s() failed due to invalid parameter", fn);
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring sessionPath = std::wstring(sessionsFolder) + L"\\" + sessName;
    const std::wstring bitmapPath = std::wstring(bitmapRoot) + L"\\" + sessName;
    std::wstring root;
    uint32_t sess = 0;
    if (!GetRootAndSessNumFromPath(sessionPath, root, sess)) return 0xFFFFFFFFu;

    if (AccessCode(bitmapPath) == 0) {
        log.Log(kLogDetail, 0, L"%s(): Session [%s] already has bitmap", fn, sessName);
        if (!overwrite) return ERROR_SUCCESS;
    }
    // A partial folder of an interrupted build is never taken as done: it goes.
    const std::wstring partial = PartialBitmapFolder(bitmapRoot, sessName);
    if (plat::PathExists(partial)) (void)DestroyDirectory(partial.c_str());
    DWORD rc = plat::Fs().CreateDirectory(partial);
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS) {
        log.Log(kLogError, rc, L"%s() failed to create directory [%s], rc = [%d]", fn, partial.c_str(), rc);
        return rc;
    }

    SessLockHolder holder;
    IQxSessLck* lock = nullptr;
    rc = CreateIQxSessLck(kSessLockOffCopy, &lock);
    if (rc != ERROR_SUCCESS || !lock) {
        if (rc == ERROR_SUCCESS) rc = 0xFFFFFFFFu;
        log.Log(kLogError, rc, L"%s() CreateQxSessLock failed, rc = %d", fn, rc);
        (void)DestroyDirectory(partial.c_str());
        return rc;
    }
    holder.Attach(lock);
    log.Log(kLogInfo, 0, L"%s() LockSession begin, root = %s, sess = %d", fn, root.c_str(), sess);
    SessionLockRequest request;
    request.TimeoutMs = 20000;
    request.Destination = root;
    request.Description = L"offcopy_from_hpv_common";
    request.SessionNumbers = {sess};
    std::vector<SessionLockHolder> holders;
    rc = holder.Lock(request, holders);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s() LockSession end, ret=%d, pQxLock=0x%p", fn, rc, static_cast<void*>(lock));
        (void)DestroyDirectory(partial.c_str());
        return rc;
    }

    std::vector<plat::DirEntry> entries;
    rc = ListFolder(sessionPath, entries);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s() failed to FindFirstFile(%s), rc = [%d]", fn, (sessionPath + L"\\*").c_str(), rc);
    } else {
        for (const plat::DirEntry& e : entries) {
            if (e.info.IsDirectory()) {
                log.Log(kLogDetail, 0, L"%s(): skip directory [%s]", fn, e.name.c_str());
                continue;
            }
            if (e.name.size() < 10) {
                log.Log(kLogDetail, 0, L"%s(): skip file [%s]", fn, e.name.c_str());
                continue;
            }
            if (EndsWithNoCase(e.name, L".xml") || EndsWithNoCase(e.name, L".ctf")) {
                log.Log(kLogDetail, 0, L"%s(): Copying file [%s]...", fn, e.name.c_str());
                rc = plat::CopyWholeFile(sessionPath + L"\\" + e.name, partial + L"\\" + e.name, false);
                if (rc != ERROR_SUCCESS) {
                    log.Log(kLogError, rc, L"%s() failed at CopyFile(), rc = [%d]", fn, rc);
                    break;
                }
            } else if (EndsWithNoCase(e.name, L".Nox")) {
                log.Log(kLogInfo, 0, L"%s(): generating bitmap for [%s]...", fn, e.name.c_str());
                rc = CreateBitmap4NoxFileImpl(sessionPath.c_str(), partial.c_str(), e.name.c_str());
                if (rc != ERROR_SUCCESS) break;
            }
        }
    }
    // Complete: the finished folder takes the session's name (an older one goes first).
    if (rc == ERROR_SUCCESS && plat::PathExists(bitmapPath)) {
        rc = DestroyDirectory(bitmapPath.c_str());
        if (rc != ERROR_SUCCESS)
            log.Log(kLogError, rc, L"%s() failed to remove old bitmap [%s], rc = [%d]", fn, bitmapPath.c_str(), rc);
    }
    if (rc == ERROR_SUCCESS) rc = plat::Fs().Rename(partial, bitmapPath, false);
    if (rc != ERROR_SUCCESS) (void)DestroyDirectory(partial.c_str());
    holder.Unlock();
    return rc;
}

DWORD CreateBitmap4BackupDestEx(const wchar_t* dest, const wchar_t* target, uint32_t firstSession, uint32_t lastSession,
                                uint32_t regenerate) {
    static const wchar_t* fn = L"CreateBitmap4BackupDestEx";
    CModuleLog& log = GetModuleLog();
    if (!dest || !target) return ERROR_INVALID_PARAMETER;
    log.Log(kLogInfo, 0, L"%s sess begin = %d, end = %d, bRegen = %d", fn, firstSession, lastSession, regenerate);
    const std::wstring vstore = std::wstring(dest) + L"\\VStore";
    const std::wstring bitmapRoot = std::wstring(target) + L"\\PYX-bitmap";
    DWORD rc = plat::Fs().CreateDirectory(dest);
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS) {
        log.Log(kLogError, rc, L"%s() failed to create directory [%s], rc = [%d]", fn, dest, rc);
        return rc;
    }
    const int access = AccessCode(vstore);
    if (access != 0) {
        log.Log(kLogError, static_cast<DWORD>(access), L"%s() failed due to can't access sessions [%s], rc = [%d]", fn,
                vstore.c_str(), access);
        return static_cast<DWORD>(access);
    }
    rc = plat::Fs().CreateDirectory(bitmapRoot);
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS) {
        log.Log(kLogError, rc, L"%s() failed to create directory [%s], rc = [%d]", fn, bitmapRoot.c_str(), rc);
        return rc;
    }
    std::vector<plat::DirEntry> entries;
    rc = ListFolder(vstore, entries);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s() failed to FindFirstFile(%s), rc = [%d]", fn, (vstore + L"\\S*").c_str(), rc);
        return rc;
    }
    std::vector<std::wstring> names;
    names.reserve(100);
    for (const plat::DirEntry& e : entries) {
        if (!MatchesSearchPattern(e.name, L"S*")) continue;
        if (!e.info.IsDirectory()) {
            log.Log(kLogDetail, 0, L"%s(): skip non-directory [%s]", fn, e.name.c_str());
            continue;
        }
        if (!ValidateSession(vstore + L"\\" + e.name)) {
            log.Log(kLogWarning, 0, L"%s() validate session(%s) failed, just skip it.", fn, e.name.c_str());
            continue;
        }
        names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    rc = ERROR_SUCCESS;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const std::wstring folder = vstore + L"\\" + *it;
        if (QxIsFullSession(folder.c_str(), nullptr)) {
            log.Log(kLogInfo, 0, L"%s(): No need to create Bitmap file for Full session [%s]...", fn, it->c_str());
            break;
        }
        log.Log(kLogInfo, 0, L"%s(): Create Bitmap file for Non-Full session [%s]...", fn, it->c_str());
        log.Log(kLogInfo, 0, L"%s(): Processing session [%s]", fn, it->c_str());
        rc = CreateBitmap4SessionEx(vstore.c_str(), bitmapRoot.c_str(), it->c_str(), regenerate);
        if (rc != ERROR_SUCCESS) break;
    }
    log.Log(kLogInfo, rc, L"%s() finished, rc = [%d]", fn, rc);
    return rc;
}

DWORD GetBitmapList4BackupDest(const std::wstring& dest, std::vector<std::wstring>& list) {
    static const wchar_t* fn = L"GetBitmapList4BackupDest";
    CModuleLog& log = GetModuleLog();
    const std::wstring bitmapRoot = dest + L"\\PYX-bitmap";
    for (const std::wstring& p : {dest, bitmapRoot}) {
        const int access = AccessCode(p);
        if (access != 0) {
            log.Log(kLogWarning, static_cast<DWORD>(access), L"%s() Can't access bitmap path [%s], rc = [%d]", fn,
                    p.c_str(), access);
            return static_cast<DWORD>(access);
        }
    }
    std::vector<plat::DirEntry> entries;
    const DWORD rc = ListFolder(bitmapRoot, entries);
    if (rc != ERROR_SUCCESS) return rc;
    size_t count = 0;
    for (const plat::DirEntry& e : entries) {
        if (!e.info.IsDirectory() || !MatchesSearchPattern(e.name, L"S*")) continue;
        list.push_back(e.name);
        ++count;
    }
    log.Log(kLogInfo, 0, L"%s() finished, rc = [%d], count = [%d]", fn, 0, static_cast<int>(count));
    return ERROR_SUCCESS;
}

extern "C" DWORD CreateBitmap4NoxFile(const wchar_t* sessionFolder, const wchar_t* bitmapFolder,
                                      const wchar_t* imageFileName) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return CodeOf([&]() -> DWORD { return CreateBitmap4NoxFileImpl(sessionFolder, bitmapFolder, imageFileName); });
    });
}

extern "C" DWORD CreateBitmap4Session(const wchar_t* sessionsFolder, const wchar_t* bitmapRoot,
                                      const wchar_t* sessName) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return CodeOf([&]() -> DWORD { return CreateBitmap4SessionEx(sessionsFolder, bitmapRoot, sessName, 0); });
    });
}

extern "C" DWORD CreateBitmap4BackupDest(const wchar_t* dest, const wchar_t* target) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        if (!dest) return ERROR_INVALID_PARAMETER;
        return CodeOf([&]() -> DWORD { return CreateBitmap4BackupDestEx(dest, target ? target : dest, 0, 0, 0); });
    });
}

extern "C" DWORD CreateSessionBitmapEx(const wchar_t* root, const wchar_t* target, uint32_t firstSession,
                                       uint32_t lastSession, uint32_t regenerate) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        static const wchar_t* fn = L"CreateSessionBitmapEx";
        CModuleLog& log = GetModuleLog();
        if (!root) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s() finished, rc = [ERROR_INVALID_PARAMETER]", fn);
            return ERROR_INVALID_PARAMETER;
        }
        return CodeOf([&]() -> DWORD {
            std::vector<std::wstring> chain;
            DWORD rc = GetBackupDestList(root, chain);
            if (rc != ERROR_SUCCESS || chain.empty()) {
                if (rc == ERROR_SUCCESS) rc = ERROR_PATH_NOT_FOUND;
                log.Log(kLogError, rc, L"%s() failed for can't get backup destination list", fn);
                return rc;
            }
            const std::wstring& last = chain.back();
            log.Log(kLogInfo, 0, L"%s(): checking backup destination [%s]", fn, last.c_str());
            rc = CreateBitmap4BackupDestEx(last.c_str(), target ? target : last.c_str(), firstSession, lastSession,
                                           regenerate);
            log.Log(kLogInfo, rc, L"%s() finished, rc = %d", fn, rc);
            return rc;
        });
    });
}

extern "C" DWORD CreateSessionBitmap(const wchar_t* ignored, const wchar_t* root) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        (void)ignored;
        return CreateSessionBitmapEx(root, root, 0, 0, 0);
    });
}

extern "C" DWORD CheckSessionBitmap(const wchar_t* dest, const wchar_t* sessName, uint32_t* hasSession,
                                    uint32_t* hasBitmap, uint32_t* matches) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        static const wchar_t* fn = L"CheckSessionBitmap";
        CModuleLog& log = GetModuleLog();
        if (!dest || !sessName || !hasSession || !hasBitmap || !matches) return ERROR_INVALID_PARAMETER;
        return CodeOf([&]() -> DWORD {
            const std::wstring sessionPath = std::wstring(dest) + L"\\VStore\\" + sessName;
            const std::wstring bitmapPath = std::wstring(dest) + L"\\PYX-bitmap\\" + sessName;
            *hasSession = AccessCode(sessionPath) == 0;
            *hasBitmap = AccessCode(bitmapPath) == 0;
            *matches = *hasSession && *hasBitmap;
            if (*matches) {
                std::vector<plat::DirEntry> entries;
                const DWORD rc = ListFolder(sessionPath, entries);
                if (rc != ERROR_SUCCESS) return rc;
                for (const plat::DirEntry& e : entries) {
                    if (e.info.IsDirectory() || e.name.size() < 10) continue;
                    const bool copy = EndsWithNoCase(e.name, L".xml") || EndsWithNoCase(e.name, L".ctf");
                    const bool image = EndsWithNoCase(e.name, L".Nox");
                    if (!copy && !image) continue;
                    const std::wstring own = sessionPath + L"\\" + e.name;
                    const std::wstring other = bitmapPath + L"\\" + (image ? BitmapNameOf(e.name) : e.name);
                    log.Log(kLogDetail, 0, L"%s: Checking file [%s]", fn, own.c_str());
                    log.Log(kLogDetail, 0, L"%s: Checking file [%s]", fn, other.c_str());
                    if (AccessCode(own) != 0 || AccessCode(other) != 0) {
                        *matches = 0;
                        log.Log(kLogInfo, 0, L"%s(), file [%s] doesn't existed on both directories", fn,
                                e.name.c_str());
                        break;
                    }
                }
            }
            log.Log(kLogInfo, 0, L"%s() finished, ifSession = [%d] ifBitmap = [%d], ifMatch = [%d]", fn, *hasSession,
                    *hasBitmap, *matches);
            return ERROR_SUCCESS;
        });
    });
}

extern "C" DWORD GetSessionBitmapList(const wchar_t* root, std::vector<std::wstring>& list) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        static const wchar_t* fn = L"GetSessionBitmapList";
        CModuleLog& log = GetModuleLog();
        if (!root) return ERROR_INVALID_PARAMETER;
        return CodeOf([&]() -> DWORD {
            std::vector<std::wstring> chain;
            DWORD rc = GetBackupDestList(root, chain);
            if (rc != ERROR_SUCCESS) return rc;
            list.clear();
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                log.Log(kLogInfo, 0, L"%s(): checking backup destination [%s]", fn, it->c_str());
                rc = GetBitmapList4BackupDest(*it, list);
                if (rc != ERROR_SUCCESS) break;
            }
            log.Log(kLogInfo, rc, L"%s() finished, rc = [%d], total bitmap count = [%d]", fn, rc,
                    static_cast<int>(list.size()));
            return rc;
        });
    });
}

extern "C" DWORD DeleteBitmap4BackupDest(const wchar_t* dest, const wchar_t* lastName) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        static const wchar_t* fn = L"DeleteBitmap4BackupDest";
        CModuleLog& log = GetModuleLog();
        if (!dest || !lastName) return ERROR_INVALID_PARAMETER;
        return CodeOf([&]() -> DWORD {
            const std::wstring bitmapRoot = std::wstring(dest) + L"\\PYX-bitmap";
            for (const std::wstring& p : {std::wstring(dest), bitmapRoot}) {
                const int access = AccessCode(p);
                if (access != 0) {
                    log.Log(kLogError, static_cast<DWORD>(access),
                            L"%s() failed due to can't access bitmap path [%s], rc = [%d]", fn, p.c_str(), access);
                    return static_cast<DWORD>(access);
                }
            }
            std::vector<plat::DirEntry> entries;
            DWORD rc = ListFolder(bitmapRoot, entries);
            if (rc != ERROR_SUCCESS) return rc;
            std::vector<std::wstring> names;
            for (const plat::DirEntry& e : entries) {
                if (!MatchesSearchPattern(e.name, L"S*")) continue;
                if (!e.info.IsDirectory()) {
                    log.Log(kLogDetail, 0, L"%s(): skip non-directory [%s]", fn, e.name.c_str());
                    continue;
                }
                names.push_back(e.name);
            }
            if (names.empty() && std::none_of(entries.begin(), entries.end(),
                                              [](const auto& e) { return MatchesSearchPattern(e.name, L"S*"); })) {
                rc = plat::Fs().RemoveDirectory(bitmapRoot);
                if (rc == ERROR_SUCCESS) {
                    log.Log(kLogInfo, 0,
                            L"%s(): successfully delete PYX-bitmap folder [%s], because no session bitmap exist", fn,
                            bitmapRoot.c_str());
                    return ERROR_SUCCESS;
                }
                if (rc == kErrorDirNotEmpty) {
                    log.Log(kLogInfo, 0, L"%s(): delete PYX-bitmap folder[%s] failed because some files in this folder",
                            fn, bitmapRoot.c_str());
                    return ERROR_SUCCESS;
                }
                log.Log(kLogError, rc, L"%s(): delete PYX-bitmap folder[%s] failed and error code is [%d]", fn,
                        bitmapRoot.c_str(), rc);
                return rc;
            }
            const std::wstring limit = lastName;
            const std::wstring upperLimit = plat::ToUpper(limit);
            for (auto it = names.rbegin(); it != names.rend(); ++it) {
                if (it->size() == limit.size() && plat::ToUpper(*it) <= upperLimit) {
                    log.Log(kLogInfo, 0, L"%s(): Delete bitmap [%s]", fn, it->c_str());
                    (void)DestroyDirectory((bitmapRoot + L"\\" + *it).c_str());
                } else {
                    log.Log(kLogInfo, 0, L"%s(): Skip [%s]", fn, it->c_str());
                }
            }
            return ERROR_SUCCESS;
        });
    });
}

extern "C" DWORD DeleteSessionBitmap(const wchar_t* root, const wchar_t* sessName) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        static const wchar_t* fn = L"DeleteSessionBitmap";
        CModuleLog& log = GetModuleLog();
        if (!root) return ERROR_INVALID_PARAMETER;
        return CodeOf([&]() -> DWORD {
            std::wstring limit;
            if (!sessName || !*sessName) {
                limit = L"S9999999999";
                log.Log(kLogInfo, 0, L"%s() remove all bitmaps", fn);
            } else {
                limit = sessName;
                log.Log(kLogInfo, 0, L"%s() remove bitmaps for sessions before [%s]", fn, sessName);
            }
            std::vector<std::wstring> chain;
            const DWORD rc = GetBackupDestList(root, chain);
            if (rc != ERROR_SUCCESS) return rc;
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                log.Log(kLogInfo, 0, L"%s(): checking backup destination [%s]", fn, it->c_str());
                const DWORD one = DeleteBitmap4BackupDest(it->c_str(), limit.c_str());
                log.Log(kLogInfo, one, L"%s(): DeleteBitmap4BackupDest [%s], rc = [%d]", fn, it->c_str(), one);
            }
            return ERROR_SUCCESS;
        });
    });
}
