/*
 * Finds the bitmap files that belong to one disk's backup sessions and joins them into a single
 * reader. The walk goes from the newest session back: each session's bitmap files are listed, the
 * one named like the disk is picked and opened, and the first one marked as full ends the walk.
 * The lists come from the backup destinations, searched from last to first. Readers are released
 * by their Release method, so each failing path must give back what it opened. Results are return
 * codes, except for the name search, which returns a path or an empty string.
 */
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Bitmap/SessionBitmap.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "FileAccess.h"
#include "Files.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "NameMatch.h"
#include "StandbyFuncsBitmap.h"
#include "Text.h"

namespace {

// The HRESULT form of "invalid argument". The listing functions answer ERROR_INVALID_PARAMETER
// instead, so code that compares values rather than testing for zero has to know both.
constexpr DWORD kEInvalidArg = 0x80070057u;

// Drops the folder and the last extension: "D:\s\Disk.1.vhd" gives "Disk.1", and a name without a
// dot stays whole.
std::wstring StemOf(const std::wstring& name) {
    size_t cut = name.find_last_of(L"\\/");
    std::wstring file = cut == std::wstring::npos ? name : name.substr(cut + 1);
    size_t dot = file.rfind(L'.');
    return dot == std::wstring::npos ? file : file.substr(0, dot);
}

void ReleaseAll(std::vector<VhdTools::IDiskBmpReader*>& readers) {
    for (VhdTools::IDiskBmpReader* r : readers) {
        if (r) r->Release();
    }
    // Cleared as well, so no released pointer stays behind in the list.
    readers.clear();
}

DWORD IncsFromFull(const wchar_t* diskPath, uint32_t firstSession, VhdTools::IDiskBmpReader** reader) {
    CModuleLog& log = GetModuleLog();
    const std::wstring path = diskPath;
    const size_t cut = path.find_last_of(L'\\');
    if (cut == std::wstring::npos) return kEInvalidArg;
    const std::wstring sessionFolder = path.substr(0, cut), diskName = path.substr(cut + 1);
    std::wstring root;
    uint32_t newest = 0;
    (void)GetRootAndSessNumFromPath(sessionFolder, root, newest);

    std::vector<VhdTools::IDiskBmpReader*> members;
    DWORD rc = ERROR_SUCCESS;
    // With newest 5, firstSession 2 and a full bitmap in session 3, the readers of 5, 4 and 3 are
    // collected in that order and session 2 is not touched.
    for (uint32_t s = newest; s >= firstSession; --s) {
        const std::wstring sessName = MakeSessionName(s);
        std::vector<std::wstring> list;
        rc = GetBitmapDiskList(root.c_str(), sessName.c_str(), list);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"GetBmpR_IncsFromFull, Get bitmap list failed, root = %s, sessName = %s, rc = %d",
                    root.c_str(), sessName.c_str(), rc);
            break;
        }
        // GetBitmapDiskList can succeed with an empty list, which is made an error here. A session
        // without any bitmaps ends the walk, whereas one that only lacks this disk is logged and
        // passed over.
        if (list.empty()) {
            rc = ERROR_FILE_NOT_FOUND;
            log.Log(kLogError, rc,
                    L"GetBmpR_IncsFromFull, no disk.bitmap exists under this sess, root = %s, sessName = %s",
                    root.c_str(), sessName.c_str());
            break;
        }
        const std::wstring bitmap = FindBmpPathByVhdName(list, diskName);
        if (bitmap.empty()) {
            log.Log(kLogWarning, 0, L"GetBmpR_IncsFromFull, cannot find bmp file, disk = %s, sess = %d",
                    diskName.c_str(), s);
            // The counter is unsigned: going below 0 would wrap to the largest value and, with
            // firstSession 0, the loop would not end.
            if (s == 0) break;
            continue;
        }
        bool full = false;
        rc = CheckIfIsFullNoxBeforeMerged(bitmap.c_str(), &full);
        if (rc != ERROR_SUCCESS) break;
        VhdTools::IDiskBmpReader* one = nullptr;
        rc = ReadDiskBitmap(bitmap.c_str(), &one);
        if (rc != ERROR_SUCCESS) break;
        // Added before the test for full, so the full bitmap is part of the result and not just
        // the mark to stop at.
        members.push_back(one);
        if (full) {
            log.Log(kLogInfo, 0, L"GetBmpR_IncsFromFull, is full VHD before merged, sess = %d, disk = %s", s,
                    bitmap.c_str());
            break;
        }
        if (s == 0) break;
    }
    if (rc != ERROR_SUCCESS) {
        ReleaseAll(members);
        return rc;
    }
    try {
        auto* made = new (std::nothrow) CDiskBmpReader_OR(members, 512);
        if (!made) {
            ReleaseAll(members);
            return 0xFFFFFFFFu;
        }
        *reader = made;
    } catch (uint32_t thrown) {
        // The constructor reports failure by throwing a 32-bit code, which becomes the return
        // value. The caller's pointer is set only after construction, so it is still null here.
        log.Log(kLogError, thrown, L"GetBmpR_IncsFromFull, ctor DiskBmpR_OR failed, excep = %d", thrown);
        ReleaseAll(members);
        return thrown;
    }
    return ERROR_SUCCESS;
}

}  // namespace

// On success the caller receives the reader and must release it; on failure the output is null and
// the object made here is already released.
extern "C" DWORD ReadDiskBitmap(const wchar_t* path, VhdTools::IDiskBmpReader** reader) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        if (!path || !*path || !reader) return kEInvalidArg;
        *reader = nullptr;
        auto* made = new (std::nothrow) CDiskBmpFileRD();
        if (!made) return 0xFFFFFFFFu;
        DWORD rc = made->Init(path);
        if (rc != ERROR_SUCCESS) {
            made->Release();
            return rc;
        }
        *reader = made;
        return 0u;
    });
}

extern "C" DWORD CheckIfIsFullNoxBeforeMerged(const wchar_t* path, bool* isFull) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        // Set before the arguments are checked, so a caller that ignores the code reads "not full"
        // after any failure.
        if (isFull) *isFull = false;
        if (!path || !*path || !isFull) return kEInvalidArg;
        auto* made = new (std::nothrow) CDiskBmpFileRD();
        if (!made) return 0xFFFFFFFFu;
        BITMAP_HEADER header{};
        DWORD rc = made->Init(path);
        // The header is asked for only after a successful Init. A Differencing value of 0 means
        // full.
        if (rc == ERROR_SUCCESS) rc = made->GetHeader(&header);
        if (rc != ERROR_SUCCESS) {
            GetModuleLog().Log(kLogError, rc, L"CheckIfFullNoxBeforeMerged, get header failed, bmp = %s, nRet = %d",
                               path, rc);
        } else {
            *isFull = header.Differencing == 0;
        }
        made->Release();
        return rc;
    });
}

extern "C" DWORD GetBackupDestList(const wchar_t* root, std::vector<std::wstring>& list) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        constexpr const wchar_t* kFn = L"GetBackupDestList";
        CModuleLog& log = GetModuleLog();
        if (!root || !*root) return ERROR_INVALID_PARAMETER;
        wchar_t* block = nullptr;
        DWORD chars = 0;
        DWORD rc = QxGetAllBackupDestinations(root, &block, &chars);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"%s() failed for QxGetAllBackupDestinations(), rc = [%d]", kFn, rc);
            return rc;
        }
        if (!block) return 0u;
        list.clear();
        list.reserve(50);
        // The block holds strings one after another, each ended by a zero; an empty string or the
        // end of the count stops the loop.
        for (DWORD i = 0; i < chars && block[i];) {
            std::wstring entry(block + i);
            // Advanced before the trailing separator is cut, as the step must match the length in
            // the block: "D:\a\" moves i by 6 and is then stored as "D:\a". An entry of one
            // character keeps its separator.
            i += static_cast<DWORD>(entry.size()) + 1;
            if (entry.size() > 1 && (entry.back() == L'\\' || entry.back() == L'/')) entry.pop_back();
            if (!entry.empty()) list.push_back(entry);
        }
        std::free(block);
        if (list.empty()) {
            log.Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s() failed since the backup destination list is empty", kFn);
            return ERROR_NO_MORE_ITEMS;
        }
        return 0u;
    });
}

extern "C" DWORD GetFileListByPattern(const wchar_t* pattern, std::vector<std::wstring>& list) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        constexpr const wchar_t* kFn = L"GetFileListByPattern";
        if (!pattern) return ERROR_INVALID_PARAMETER;
        const std::wstring text = pattern;
        // Splits "D:\b\*.Bitmap" into the folder "D:\b" and the name pattern "*.Bitmap". Only a
        // backslash counts, and without one the call fails with the list untouched.
        const size_t cut = text.find_last_of(L'\\');
        if (cut == std::wstring::npos) {
            GetModuleLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s() failed due to incorrect pattern [%s]", kFn,
                               pattern);
            return ERROR_INVALID_PARAMETER;
        }
        const std::wstring folder = text.substr(0, cut), spec = text.substr(cut + 1);
        list.clear();
        std::vector<plat::DirEntry> entries;
        DWORD rc = plat::Fs().List(folder, &entries);
        if (rc != ERROR_SUCCESS) return rc;
        for (const plat::DirEntry& e : entries) {
            if (MatchesSearchPattern(e.name, spec)) list.push_back(folder + L"\\" + e.name);
        }
        // A pattern that finds nothing is the first find's "file not found".
        return list.empty() ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : 0u;
    });
}

extern "C" DWORD GetBitmapDiskList(const wchar_t* root, const wchar_t* sessName, std::vector<std::wstring>& list) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        constexpr const wchar_t* kFn = L"GetBitmapDiskList";
        CModuleLog& log = GetModuleLog();
        if (!root || !sessName) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s() failed due to invalid parameter", kFn);
            return ERROR_INVALID_PARAMETER;
        }
        // The session name becomes a folder name: one component only.
        if (!plat::IsSingleComponent(sessName)) return ERROR_INVALID_PARAMETER;
        std::vector<std::wstring> chain;
        DWORD rc = GetBackupDestList(root, chain);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"%s() failed for can't get backup destination list", kFn);
            return rc;
        }
        list.clear();
        // Starts with the last destination of the chain. The first whose session folder passes the
        // write check settles the result, even if it holds no matching file: the "not found" code
        // is then returned and earlier destinations are not tried.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const std::wstring folder = plat::Format(L"%s\\%s\\%s", it->c_str(), L"PYX-bitmap", sessName);
            if (plat::CheckAccess(folder, kAccessWrite) != ERROR_SUCCESS) continue;
            rc = GetFileListByPattern((folder + L"\\*.Bitmap").c_str(), list);
            for (size_t i = 0; i < list.size(); ++i) {
                log.Log(kLogWarning, 0, L"%s(): %d: %s", kFn, static_cast<int>(i), list[i].c_str());
            }
            return rc;
        }
        // No destination passed the check: this is a success with an empty list, so callers have
        // to test the list too.
        return 0u;
    });
}

extern "C" std::wstring FindBmpPathByVhdName(const std::vector<std::wstring>& list, const std::wstring& vhdName) {
    return plat::GuardExport(kStandbyExports, std::wstring(), [&]() -> std::wstring {
        try {
            // A disk name without a dot is refused with an empty result, as if nothing matched.
            if (vhdName.find(L'.') == std::wstring::npos) return std::wstring();
            const std::wstring stem = StemOf(vhdName);
            for (const std::wstring& entry : list) {
                // Folder, extension and case do not count, so "disk1.vhd" finds
                // "D:\s\Disk1.Bitmap". The first match in list order wins.
                if (plat::EqualsNoCase(StemOf(entry), stem)) return entry;
            }
            return std::wstring();
        } catch (...) {
            return std::wstring();
        }
    });
}

// The last session is not used: the walk starts at the session named by the folder in diskPath and
// goes back no further than firstSession.
extern "C" DWORD GetBitmapReader_IncsFromFull(const wchar_t* diskPath, uint32_t firstSession, uint32_t /*lastSession*/,
                                              VhdTools::IDiskBmpReader** reader) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        if (!diskPath || !*diskPath || !reader) return kEInvalidArg;
        *reader = nullptr;
        return IncsFromFull(diskPath, firstSession, reader);
    });
}
