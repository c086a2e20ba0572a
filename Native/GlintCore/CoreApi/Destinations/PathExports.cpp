// Paths in the forms the callers need: the mount points of a path's volume,
// the drive-letter form of a volume GUID path, the real spelling of a folder,
// the longest path offered, and a DOS date and time as milliseconds.
#include "CoreApiDestinationAccess.h"
#include "CoreApiMain.h"
#include "CoreFuncsHostFacts.h"
#include "Errors.h"
#include "Files.h"
#include "LogLevels.h"
#include "ModuleLog.h"
#include "Text.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace {

std::wstring NoFinalSeparator(std::wstring s) {
    if (s.size() > 1 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
    return s;
}

// Days from 1601-01-01 to the given date (proleptic Gregorian).
int64_t DaysFrom1601(int year, int month, int day) {
    const int y = month <= 2 ? year - 1 : year;
    const int m = month <= 2 ? month + 9 : month - 3;
    const int64_t era = y / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * m + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days1970 = era * 146097 + doe - 719468;
    return days1970 + 134774;  // 1601-01-01 to 1970-01-01
}

}  // namespace

extern "C" DWORD QxGetMntFromPath(const std::wstring& path, std::vector<std::wstring>& mountPoints) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetMntFromPath";
        CModuleLog log(L"CoreApi");
        mountPoints.clear();
        const UINT type = QxGetPathDriveType(path.c_str());
        if (type == 0) {
            const DWORD rc = GetLastError() ? GetLastError() : ERROR_INVALID_PARAMETER;
            log.Log(kLogError, rc, L"%s: Fail to get drive type for[%s]", fn, path.c_str());
            return rc;
        }
        std::wstring local = path;
        if (type == DRIVE_REMOTE) {
            if (const DWORD rc = QxGetVolumeGuidForLocalShare(path, local)) {
                log.Log(kLogError, rc, L"%s: Cannot get volume GUID for[%s]", fn, path.c_str());
                return rc;
            }
        }
        std::wstring root;
        if (const DWORD rc = plat::GetVolumePathName(local, &root)) {
            log.Log(kLogError, rc, L"%s:Cannot get mount point from[%s]", fn, local.c_str());
            return rc;
        }
        std::wstring volume = root;
        if (root.rfind(L"\\\\?\\", 0) != 0) {
            wchar_t name[260] = {};
            if (!::GetVolumeNameForVolumeMountPointW(root.c_str(), name, 260)) {
                const DWORD rc = GetLastError() ? GetLastError() : ERROR_INVALID_PARAMETER;
                log.Log(kLogError, rc, L"%s: Fail to get volume GUID for[%s]", fn, root.c_str());
                return rc;
            }
            volume = name;
        }
        if (const DWORD rc = QxGetMntForVolumeGUID(volume, mountPoints)) {
            log.Log(kLogError, rc, L"%s: Fail to get mount points for volume[%s]", fn, volume.c_str());
            return rc;
        }
        return 0;
    });
}

extern "C" DWORD QxGetMntFromVolumeGuid(const std::wstring& path, std::wstring& out) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetMntFromVolumeGuid";
        CModuleLog log(L"CoreApi");
        out = path;
        if (plat::ToUpper(path).rfind(L"\\\\?\\VOLUME{", 0) != 0) {
            log.Log(kLogInfo, 0, L"%s: input path[%s] is not a guid path", fn, path.c_str());
            return 0;
        }
        std::wstring root;
        if (const DWORD rc = plat::GetVolumePathName(path, &root)) {
            log.Log(kLogError, rc, L"%s: cannot get volume guid mnt from[%s]", fn, path.c_str());
            return rc;
        }
        root = NoFinalSeparator(root);
        const std::wstring rest = path.size() > root.size() ? path.substr(root.size()) : std::wstring();
        std::vector<std::wstring> mounts;
        if (const DWORD rc = QxGetMntForVolumeGUID(root, mounts)) {
            log.Log(kLogError, rc, L"%s: Cannot get mnts for[%s]", fn, root.c_str());
            return rc;
        }
        std::wstring best = NoFinalSeparator(out);
        bool chosen = false;
        for (const std::wstring& m : mounts) {
            const std::wstring bare = NoFinalSeparator(m);
            if (bare.size() < best.size()) {
                best = bare;
                chosen = true;
            }
        }
        out = chosen ? best + rest : path;
        log.Log(kLogVerbose, 0, L"%s: the mnt path is %s", fn, out.c_str());
        return 0;
    });
}

extern "C" DWORD QxGetActualPathName(const std::wstring& folder, std::wstring& out) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        out = folder;
        // The files layer finds every component without regard to case: the
        // folder's real spelling is the one its parent lists.
        std::wstring path = NoFinalSeparator(folder);
        plat::FileInfo info;
        if (const DWORD rc = plat::Fs().GetInfo(path, &info)) return rc;
        std::wstring spelled;
        std::wstring rest = path;
        std::vector<std::wstring> parts;
        while (true) {
            const std::wstring parent = plat::ParentPath(rest);
            if (parent.empty() || parent == rest) break;
            std::vector<plat::DirEntry> entries;
            const std::wstring name = plat::FileNamePart(rest);
            std::wstring real = name;
            if (plat::Fs().List(parent, &entries) == 0)
                for (const auto& e : entries)
                    if (e.name == name || plat::ToUpper(e.name) == plat::ToUpper(name)) {
                        real = e.name;
                        if (e.name == name) break;
                    }
            parts.insert(parts.begin(), real);
            rest = parent;
        }
        spelled = rest;
        for (const auto& p : parts)
            spelled += (spelled.empty() || spelled.back() == L'\\' || spelled.back() == L'/' ? L"" : L"\\") + p;
        if (spelled.size() == 2 && spelled[1] == L':') spelled += L'\\';
        out = spelled;
        return 0;
    });
}

extern "C" void QxGetPathMaxLength(DWORD* length) {
    plat::GuardVoid(coreapi::kCoreApiExports, [&] {
        if (length) *length = kMaxOfferedPathLength;
    });
}

extern "C" void QxGetVSpherePathMaxLength(DWORD* length) {
    plat::GuardVoid(coreapi::kCoreApiExports, [&] {
        if (length) *length = kMaxOfferedPathLength;
    });
}

extern "C" DWORD QxConvertDosTimeToUTC(DWORD* time) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, [&]() -> DWORD {
        const wchar_t* fn = L"QxConvertDosTimeToUTC";
        CModuleLog log(L"CoreApi");
        if (!time) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input pTime is null", fn);
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        const unsigned date = *time >> 16, clock = *time & 0xFFFF;
        const int day = date & 0x1F, month = (date >> 5) & 0x0F, year = 1980 + static_cast<int>(date >> 9);
        const int second = (clock & 0x1F) * 2, minute = (clock >> 5) & 0x3F, hour = clock >> 11;
        if (day < 1 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Fail to DosDateTimeToFileTime, date[%d], time[%d]", fn,
                    date, clock);
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        const int64_t fileTime =
            ((DaysFrom1601(year, month, day) * 86400 + hour * 3600 + minute * 60 + second) * 10000000LL);
        // The milliseconds since 1970 keep only their low 32 bits in the caller's DWORD.
        *time = static_cast<DWORD>(static_cast<uint64_t>((fileTime - 116444736000000000LL) / 10000));
        return 1;
    });
}
