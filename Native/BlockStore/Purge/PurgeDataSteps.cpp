// The data steps of a purge merge: phase 2 merges every disk of the newest
// session into the base disk of its chain (newer into older, the merged data
// ends in the base disk's file), phase 3 puts the merged files in the newest
// session's place (PurgeSteps.h).
#include <algorithm>
#include <new>

#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/SessionLayout.h"
#include "Helpers/StoreHelpers.h"
#include "Helpers/StorePaths.h"
#include "Image/Vhd2Format.h"
#include "Log/LogStream.h"
#include "Merge/MergeMarks.h"
#include "Merge/VhdUndoPoint.h"
#include "Purge/PurgeSteps.h"
#include "SessionMerge/DiskChain.h"
#include "SessionMerge/MergeUtility.h"
#include "Store/DescFile.h"
#include "Store/VHDMetaFile.h"
#include "Text.h"

namespace {

#define SFAIL(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogError)
#define SLOG(level) CLogStream(__FUNCTION__, __LINE__, 0, (level))

constexpr DWORD kAllOnes = 0xFFFFFFFFu;
constexpr DWORD kBadDisk = 0xF0000002u;

std::wstring WithSep(const std::wstring& s) {
    return (!s.empty() && (s.back() == L'\\' || s.back() == L'/')) ? s : s + L"\\";
}

// The files that describe the newest disk's own file (table, holes and their
// backup, reclaim scan progress, merge copy of the table): none of them may
// be read as the merged disk's once it takes the name.
const wchar_t* const kNewestSideFiles[] = {VHD2_HOLES_SUFFIX, L".holes.bak", VHD2_PROGRESS_SUFFIX, L".idx.mrg"};

}  // namespace

// ---- Phase 2 ------------------------------------------------------------------------------------

DWORD CMergeData::GetNoxFilesFromSessionMap(const std::wstring& folder, std::vector<std::wstring>& names) {
    CDescFile map;
    if (!map.Open2(folder)) {
        DWORD rc = map.GetLastErrorCode();
        if (!rc) rc = GetLastError();
        if (!rc) rc = kAllOnes;
        SFAIL(rc) << "Open sessionmap file failed on " << folder << ", Error code:" << rc;
        return rc;
    }
    for (const DESC_SECTION& s : map.Sections()) {
        if (s.dwSectionType != 4) continue;
        std::string name(s.szFileName, strnlen(s.szFileName, 19));
        names.push_back(plat::FromUtf8(name));
    }
    if (names.empty()) SLOG(2) << "There is no VHD file under " << folder;
    return 0;
}

DWORD CMergeData::GetVhdFiles(const std::vector<MergeSessionItem>& sessions, std::vector<std::wstring>& names) {
    if (sessions.size() < 2) {
        SFAIL(ERROR_INVALID_PARAMETER) << "There are no enough sessions to be merged.";
        return ERROR_INVALID_PARAMETER;
    }
    const MergeSessionItem& last = sessions.back();
    const std::wstring folder = FindSessionDestination(*destinations, last.Id) + last.Delete.From;
    const DWORD rc = GetNoxFilesFromSessionMap(folder, names);
    if (rc) SFAIL(rc) << "Enum vhds from " << folder << " failed, Error code:" << rc;
    return rc;
}

DWORD CMergeData::FindBaseDisk(const std::wstring& root, DWORD session, DWORD disk, DWORD format, std::wstring& base,
                               DWORD* baseSession) {
    DWORD s = session, d = disk;
    for (int guard = 0; guard < 100000; ++guard) {
        std::wstring folder;
        if (!BLIHelper::FindSessionFolder(root, s, BLIHelper::kInIndexOrPurge, folder, nullptr)) return 0xF0000006u;
        CVHDMetaFile meta;
        if (!meta.Open(root, s, d)) {
            const DWORD rc = GetLastError() ? GetLastError() : kBadDisk;
            SFAIL(rc) << "Open mta file of session " << s << " disk " << d << " failed, Error code:" << rc;
            return rc;
        }
        const VHD_META_RECORD r = meta.Record();
        meta.Close();
        if (r.parentSession == 0) {
            base = WithSep(folder) + DiskImageName(d, format);
            *baseSession = s;
            return 0;
        }
        if (r.parentSession >= s) return kBadDisk;
        s = r.parentSession;
        d = r.parentDisk;
    }
    return kBadDisk;
}

DWORD CMergeData::BuildVHDTractLogPhase1() {
    if (!markData->Vhds.empty()) return 0;
    std::vector<std::wstring> names;
    DWORD rc = GetVhdFiles(markData->Sessions, names);
    if (rc) {
        SFAIL(rc) << "Get all vhd files failed, Error code:" << rc;
        return rc;
    }
    std::vector<MergeSessionItem> sorted = markData->Sessions;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
    const DWORD first = sorted.front().Id, last = sorted.back().Id;
    const std::wstring S = markData->Sessions.back().Delete.From;
    const std::wstring dest = FindSessionDestination(*destinations, markData->Sessions.back().Id);
    std::vector<MergeVhdItem> items;
    for (const std::wstring& name : names) {
        MergeVhdItem item;
        item.Phase = VMP_NULL;
        item.Type = 1;
        GetDiskNumberFromPath(name, &item.Id);
        item.DeleteNoxFile.From = WithSep(S) + name;
        item.DeleteNoxFile.To = GetToPurgePath(item.DeleteNoxFile.From);
        item.DeleteSiBatFile.From = item.DeleteNoxFile.From + VHD2_INDEX_SUFFIX;
        item.DeleteSiBatFile.To = GetToPurgePath(item.DeleteSiBatFile.From);
        const std::wstring path = dest + item.DeleteNoxFile.From;
        const DWORD format = plat::EqualsNoCase(DiskImageName(item.Id, kDiskFormatNative), name) ? kDiskFormatNative
                             : plat::EqualsNoCase(DiskImageName(item.Id, kDiskFormatVhd), name)  ? kDiskFormatVhd
                                                                                                 : kAllOnes;
        if (format == kAllOnes) {
            SFAIL(kBadDisk) << "Open disk " << path << " failed, Error code:" << kBadDisk;
            return kBadDisk;
        }
        // What the file holds decides the road, not its name: an encrypted
        // session of the VHD format keeps native images under the VHD name, a
        // native-format session that neither compresses nor encrypts keeps
        // VHD images under the native name.
        const bool imageMerge = plat::EqualsNoCase(CUtitily::GetVhdDiskFileName(dest + S, item.Id), name);
        if ((imageMerge || format == kDiskFormatVhd) && !plat::PathExists(path)) {
            SFAIL(ERROR_FILE_NOT_FOUND) << "Open disk " << path << " failed, Error code:" << ERROR_FILE_NOT_FOUND;
            return ERROR_FILE_NOT_FOUND;
        }
        std::wstring base;
        DWORD baseSession = 0;
        rc = FindBaseDisk(dest, last, item.Id, format, base, &baseSession);
        if (rc) {
            SFAIL(rc) << "Open disk " << path << " failed, Error code:" << rc;
            return rc;
        }
        if (baseSession == last) {
            SLOG(2) << path << "is a full disk. No need to merge, just skip.";
            continue;
        }
        if (baseSession < first) {
            // The merged disk would have no parent while its data still needs
            // the sessions before the entry: refused before anything moves.
            SFAIL(kBadDisk) << "The chain of disk " << path << " starts at session " << baseSession
                            << ", before the sessions merged [" << first << " ~ " << last << "]";
            return kBadDisk;
        }
        item.CopyNoxFile.From = GetDestRelativePath(base);
        item.CopySiBatFile.From = item.CopyNoxFile.From + VHD2_HOLES_SUFFIX;
        if (imageMerge) {
            // The image merge leaves the merged disk under the newest disk's
            // name: nothing of the disk goes to ToPurge, nothing is brought over.
            item.DeleteNoxFile = {2, item.DeleteNoxFile.From, item.DeleteNoxFile.From};
            item.DeleteSiBatFile = {2, item.DeleteSiBatFile.From, item.DeleteSiBatFile.From};
            item.CopyNoxFile.To = item.DeleteNoxFile.From;
            item.CopySiBatFile.To = item.DeleteNoxFile.From + VHD2_HOLES_SUFFIX;
            item.CopyNoxFile.Status = item.CopySiBatFile.Status = 2;
        } else {
            item.CopyNoxFile.To = item.DeleteNoxFile.From + VHD2_TEMP_SUFFIX;
            item.CopySiBatFile.To = item.DeleteNoxFile.From + VHD2_HOLES_SUFFIX + VHD2_TEMP_SUFFIX;
        }
        items.push_back(item);
    }
    markData->Vhds = items;
    rc = mark->SetMarkData(*markData);
    if (rc) SFAIL(rc) << "Set the merge tract log failed, Error code:" << rc;
    return rc;
}

bool CMergeData::IsImageMergeItem(const MergeVhdItem& item) {
    // Only phase 3 moves the copy side of a disk merged into its base in place.
    return item.Phase < VMP_MOVE_FILE && item.CopyNoxFile.Status == 2 && item.DeleteNoxFile.Status == 2;
}

DWORD CMergeData::GetDiskChainList(std::vector<ChainEntry>& chains) {
    MergeMarkData data;
    if (DWORD rc = ReadFresh(data, __FUNCTION__)) return rc;
    if (data.Sessions.size() < 2) {
        SFAIL(kAllOnes) << " There is only " << data.Sessions.size() << " Session";
        return kAllOnes;
    }
    std::sort(data.Sessions.begin(), data.Sessions.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
    const DWORD first = data.Sessions.front().Id, last = data.Sessions.back().Id;
    const std::wstring root = FindSessionDestination(*destinations, last);
    for (const MergeVhdItem& v : data.Vhds) {
        if (v.Phase >= VMP_MOVE_FILE) continue;
        CDiskChain* chain = nullptr;
        if (IsImageMergeItem(v))
            chain = new (std::nothrow) CVhdDiskChain(v.Id, root, first, last, callbacks);
        else if (v.Type == 1)
            chain = new (std::nothrow) CN2ODiskChain(v.Id, root, first, last, callbacks);
        else if (v.Type == 2)
            chain = new (std::nothrow) CO2NDiskChain(v.Id, root, first, last, callbacks);
        else {
            SFAIL(kAllOnes) << "Invalid merge type";
            continue;
        }
        if (!chain) continue;
        std::vector<DWORD> folded;
        for (const MergeSessionItem& s : data.Sessions) folded.push_back(s.Id);
        chain->LimitToSessions(std::move(folded));
        chains.push_back({v.Id, chain});
    }
    return 0;
}

DWORD CMergeData::CompatibleCheck(DWORD disk) {
    MergeMarkData data;
    if (DWORD rc = ReadFresh(data, __FUNCTION__)) return rc;
    auto it = std::find_if(data.Vhds.begin(), data.Vhds.end(), [&](const MergeVhdItem& v) { return v.Id == disk; });
    if (it == data.Vhds.end()) return 0;
    // The image merge checks each parent's undo point before it writes into it.
    if (IsImageMergeItem(*it)) return 0;
    const std::wstring full = GetDestinationOfPath(*destinations, it->CopyNoxFile.From) + it->CopyNoxFile.From;
    const std::wstring undo = full + L".undo";
    if (!plat::PathExists(undo)) return 0;
    SLOG(2) << "Undo file " << undo << " exist.";
    if (!VHDUndoPoint::CheckUndoPoint(full, jobLog)) {
        DWORD rc = GetLastError();
        if (rc == 0) {
            rc = kAllOnes;
            SFAIL(rc) << "Cannot get a property error code, set to defaul error code.";
        }
        SFAIL(rc) << "Check undo file for " << full << " failed, Error code:" << rc;
        return rc;
    }
    for (const std::wstring& path : {full + L".idx.mrg", undo}) {
        const DWORD rc = BLIHelper::SafeDeleteFile(path, 3, 1000);
        if (rc) {
            SFAIL(rc) << "Delete file " << path << " failed, Error code:" << rc;
            return rc;
        }
    }
    return 0;
}

DWORD CMergeData::InitialDiskChains(std::vector<ChainEntry>& chains) {
    for (ChainEntry& e : chains) {
        if (!e.Chain) continue;
        DWORD rc = CompatibleCheck(e.Disk);
        if (rc) {
            SFAIL(rc) << "Compatible check for disk[" << e.Disk << "] failed, Error code:" << rc;
            return rc;
        }
        if ((rc = e.Chain->CreateMergeChain())) {
            SFAIL(rc) << "Create merge chain failed, on " << e.Disk << ", Error code:" << rc;
            return rc;
        }
        if ((rc = e.Chain->InitMergeChain())) {
            SFAIL(rc) << "Initialize merge chain failed, on " << e.Disk << ", Error code:" << rc;
            return rc;
        }
    }
    return 0;
}

DWORD CMergeData::BuildVHDTractLogPhase2(std::vector<ChainEntry>& chains) {
    MergeMarkData data;
    if (DWORD rc = ReadFresh(data, __FUNCTION__)) return rc;
    if (data.Sessions.size() <= 1) return 0;
    MergeProgressRecord report{};
    report.dwSessionsMerged = static_cast<DWORD>(data.Sessions.size() - 1);
    report.dwChainCount = static_cast<DWORD>(chains.size());
    for (MergeVhdItem& v : data.Vhds) {
        if (v.Phase >= VMP_MOVE_FILE) {
            SLOG(2) << "Disk [" << v.Id << "] has been merged.";
            continue;
        }
        auto it = std::find_if(chains.begin(), chains.end(), [&](const ChainEntry& e) { return e.Disk == v.Id; });
        if (it == chains.end() || !it->Chain) {
            SFAIL(kAllOnes) << "Cannot find disk chain object for " << v.Id;
            return kAllOnes;
        }
        SiBatStat stat{};
        DWORD rc = it->Chain->PreProcessChain(&stat);
        if (rc) {
            SFAIL(rc) << "Get disk " << v.Id << " block counts failed, Error code:" << rc;
            return rc;
        }
        const ULONGLONG size = (stat.ullUsed - std::min(stat.ullUsed, stat.ullOldest)) << 16;
        v.TotalSize = size;
        SLOG(2) << "Disk[" << v.Id << "], merged size " << size;
        report.ullPlanBytes += size;
        report.ullEarlierBytes += stat.ullMergedUsed * 65536;
        if (v.Phase == VMP_NULL) {
            if ((rc = mark->SetVhdTotalSize(v.Id, size))) {
                SFAIL(rc) << "Set total size for vhd   " << v.Id << " failed, Error code:" << rc;
                return rc;
            }
            v.Phase = VMP_START;
            if ((rc = mark->SetVhdPhase(v.Id, VMP_START, FALSE))) {
                SFAIL(rc) << "Set phase "
                          << "VMP_START"
                          << " for vhd " << v.Id << " failed, Error code:" << rc;
                return rc;
            }
        }
    }
    IMergeCallback* cb = callbacks ? callbacks->pCallback : nullptr;
    if (cb) {
        const DWORD answer = cb->CheckFreeSpace();
        if (answer) {
            SLOG(2) << "[Merge] "
                    << "CMergeData::BuildVHDTractLogPhase2"
                    << ": "
                    << "No enough free space on backup destination. ERR=" << answer;
            m_refusedForSpace = true;
            return answer;
        }
        report.dwKind = 1;
        cb->OnProgress(&report);
    }
    return 0;
}

DWORD CMergeData::MergeData(std::vector<ChainEntry>& chains) {
    for (ChainEntry& e : chains) {
        DWORD rc = mark->SetVhdPhase(e.Disk, VMP_MERGEING, TRUE);
        if (rc) {
            SFAIL(rc) << "Set merge phase to "
                      << "VMP_MERGEING"
                      << " failed on " << e.Disk << ", Error code:" << rc;
            return rc;
        }
        SLOG(2) << "Merging disk " << e.Disk << " .....";
        if ((rc = e.Chain->MergeDisk())) {
            SFAIL(rc) << "Merge disk " << e.Disk << " failed, Error code:" << rc;
            return rc;
        }
        SLOG(2) << "Merging disk " << e.Disk << " end.";
        if ((rc = e.Chain->UnInitMergeChain())) {
            SFAIL(rc) << "UnInitMergeChain for disk " << e.Disk << " failed, Error code:" << rc;
            return rc;
        }
        if ((rc = mark->SetVhdPhase(e.Disk, VMP_MOVE_FILE, TRUE))) {
            SFAIL(rc) << "Set merge phase to "
                      << "VMP_MOVE_FILE"
                      << " failed on " << e.Disk << ", Error code:" << rc;
            return rc;
        }
    }
    return 0;
}

DWORD CMergeData::Execute() {
    if (!mark || !markData || !planEntry || !destinations) return ERROR_INVALID_PARAMETER;
    DWORD rc = BuildVHDTractLogPhase1();
    if (rc) {
        SFAIL(rc) << "Build VHD tract log phase1 failed, Error code:" << rc;
        return rc;
    }
    std::vector<ChainEntry> chains;
    rc = GetDiskChainList(chains);
    if (rc == 0) {
        rc = InitialDiskChains(chains);
        if (rc) SFAIL(rc) << "Initialize disk chains failed, Error code:" << rc;
    }
    if (rc == 0) {
        rc = BuildVHDTractLogPhase2(chains);
        if (rc) SFAIL(rc) << "Build VHD tract log phase2 failed, Error code:" << rc;
    }
    if (rc == 0) {
        rc = MergeData(chains);
        if (rc) SFAIL(rc) << "Merge disk data failed, Error code:" << rc;
    }
    for (ChainEntry& e : chains) delete e.Chain;
    if (rc && m_refusedForSpace) {
        const DWORD back = RollBackIndexMoves();
        if (back) SFAIL(back) << "Rolling the purge back after the free-space refusal failed, Error code:" << back;
    }
    if (rc) return rc;
    return RecordNextPhase(__FUNCTION__);
}

DWORD CMergeData::RollBackIndexMoves() {
    // Nothing of the data has moved: the sessions go back into the index and
    // the journal goes. Phase 1 is recorded first, so that a cut meanwhile
    // leaves a purge that moves them out again when it is resumed. A disk
    // whose merge an earlier run began keeps the purge as it is.
    MergeMarkData data;
    DWORD rc = ReadFresh(data, __FUNCTION__);
    if (rc) return rc;
    for (const MergeVhdItem& v : data.Vhds)
        if (v.Phase != VMP_NULL && v.Phase != VMP_START) return 0;
    markData->Phase = 1;
    if ((rc = mark->SetMergeAttibute(1, TRUE))) return rc;
    std::sort(data.Sessions.begin(), data.Sessions.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
    for (const MergeSessionItem& s : data.Sessions) {
        if (s.OperationType != 1) continue;
        const std::wstring dest = FindSessionDestination(*destinations, s.Id);
        std::wstring index, step1;
        BLIHelper::GetSessionIndexPath(dest, s.Id, index, 0);
        BLIHelper::GetSessionIndexPath(dest, s.Id, step1, 1);
        if ((rc = BLIHelper::SafeMoveFile(step1, index, nullptr, 3, 1000))) {
            ReportMoveFailure(step1, index, rc, 9);
            return rc;
        }
        SLOG(2) << "Moved " << step1 << " back to " << index;
    }
    if (data.Sessions.empty()) return 0;
    std::wstring path;
    GetCheckPointMarkPath(FindSessionDestination(*destinations, data.Sessions.back().Id), path);
    CDeleteMarkFile::DeleteOtherLikeMarkFile(path);
    if ((rc = BLIHelper::SafeDeleteFile(path, 1, 1000))) return rc;
    SLOG(2) << "The purge of [" << data.Sessions.front().Id << " ~ " << data.Sessions.back().Id
            << "] is rolled back: the destination has too little free space for it.";
    return plat::Fs().SyncDirectory(GetFolderOfPath(path));
}

// ---- Phase 3 ------------------------------------------------------------------------------------

DWORD CMoveDataFile::DeleteIncrementalNoxFile(MergeVhdItem& item) {
    const std::wstring A = GetDestinationOfPath(*destinations, item.DeleteNoxFile.From);
    struct Side {
        SafePathRecord* path;
        DWORD file;
    } sides[] = {{&item.DeleteSiBatFile, 1}, {&item.DeleteNoxFile, 0}};
    for (const Side& side : sides) {
        if (side.path->Status == 2) continue;
        const std::wstring source = A + side.path->From, target = A + side.path->To;
        if (side.file == 0) {
            // The newest disk's other side files leave with it (see kNewestSideFiles).
            for (const wchar_t* suffix : kNewestSideFiles) {
                const DWORD rc = BLIHelper::SafeMoveFile(source + suffix, target + suffix, nullptr, 5, 1000);
                if (rc && rc != ERROR_FILE_NOT_FOUND) {
                    SFAIL(rc) << "Move file from " << source << suffix << " to " << target << suffix
                              << " failed, Error code:" << rc;
                    ReportMoveFailure(source + suffix, target + suffix, rc, 9);
                    return rc;
                }
            }
        }
        DWORD rc = BLIHelper::SafeMoveFile(source, target, nullptr, 5, 1000);
        if (rc) {
            SFAIL(rc) << "Move file from " << source << " to " << target << " failed, Error code:" << rc;
            ReportMoveFailure(source, target, rc, 9);
            return rc;
        }
        side.path->Status = 2;
        if ((rc = mark->SetVhdSafePathDone(item.Id, 0, side.file))) {
            SFAIL(rc) << "Set vhd del safe path status " << 2 << " failed, Error code:" << rc;
            return rc;
        }
    }
    return 0;
}

DWORD CMoveDataFile::MoveCopySide(MergeVhdItem& item, DWORD from, DWORD failureKind) {
    const std::wstring A = GetDestinationOfPath(*destinations, item.DeleteNoxFile.From);
    const std::wstring stale = A + item.DeleteSiBatFile.From;
    struct Side {
        SafePathRecord* path;
        DWORD file;
    } sides[] = {{&item.CopyNoxFile, 0}, {&item.CopySiBatFile, 1}};
    for (const Side& side : sides) {
        if (side.path->Status != from) continue;
        // A' is read from the safe path as it stands: the base's destination
        // before the first pass, the newest session's one before the second.
        const std::wstring Ap = GetDestinationOfPath(*destinations, side.path->From);
        const std::wstring source = Ap + side.path->From, target = A + side.path->To;
        DWORD rc = BLIHelper::SafeDeleteFile(stale, 3, 1000);
        if (rc) {
            SFAIL(rc) << "Delete idx file " << stale << " failed before move " << source << ", Error code:" << rc;
            return rc;
        }
        rc = BLIHelper::SafeMoveFile(source, target, L"_bak", 5, 1000);
        if (rc == ERROR_FILE_NOT_FOUND && side.file == 1) {
            SLOG(2) << "There is no hole file " << source
                    << (from == 0 ? ", skip to move it." : ", skip to rename it.");
            rc = 0;
        }
        if (rc) {
            SFAIL(rc) << "Move file from " << source << " to " << target << " failed, Error code:" << rc;
            ReportMoveFailure(source, target, rc, failureKind);
            return rc;
        }
        if (from == 0) {
            if (side.path->To.find(VHD2_TEMP_SUFFIX) == std::wstring::npos) {
                SFAIL(kAllOnes) << "Invalid file name " << side.path->To;
                return kAllOnes;
            }
            SafePathRecord next{1, side.path->To, side.path->To.substr(0, side.path->To.size() - 4)};
            *side.path = next;
            rc = side.file == 0 ? mark->SetVhdCopyNoxFile(item.Id, next) : mark->SetVhdCopySiBatFile(item.Id, next);
            if (rc) {
                SFAIL(rc) << "Set vhd copy safe path status " << 1 << " failed, Error code:" << rc;
                return rc;
            }
        } else {
            side.path->Status = 2;
            if ((rc = mark->SetVhdSafePathDone(item.Id, 1, side.file))) {
                SFAIL(rc) << "Set vhd copy safe path status  " << 2 << " failed, Error code:" << rc;
                return rc;
            }
        }
    }
    return 0;
}

DWORD CMoveDataFile::MoveNoxFilesFromFull2Incremental(MergeVhdItem& item) { return MoveCopySide(item, 0, 9); }

DWORD CMoveDataFile::RenameFullNoxFilesOnIncrementalFolder(MergeVhdItem& item) { return MoveCopySide(item, 1, 7); }

DWORD CMoveDataFile::MoveNoxFile(MergeVhdItem& item) {
    const std::wstring A = GetDestinationOfPath(*destinations, item.DeleteNoxFile.From);
    const std::wstring folder = GetFolderOfPath(A + item.DeleteNoxFile.To);
    if (const DWORD rc = CreateDurableFolder(folder)) {
        SFAIL(rc) << "Create folder " << folder << " failed, Error code:" << rc;
        return rc;
    }
    if (DWORD rc = DeleteIncrementalNoxFile(item)) return rc;
    if (DWORD rc = MoveNoxFilesFromFull2Incremental(item)) return rc;
    if (DWORD rc = RenameFullNoxFilesOnIncrementalFolder(item)) return rc;
    // An open of the session while the merged file stood under its temporary
    // name (a restore after a cut) unpacked its table into the temporary
    // index the name mark names; under the disk's name the file never reads
    // that index again, so it goes with the mark.
    std::wstring tempImage, moved, tempIndex;
    if (CVhdNameMark::GetName(A + item.DeleteNoxFile.From, tempImage, moved, tempIndex) == 0) {
        const std::wstring indexName = GetFileNameOfPath(tempIndex);
        if (plat::IsSingleComponent(indexName) && indexName.find(VHD2_TEMP_SUFFIX) != std::wstring::npos) {
            const std::wstring stale = GetFolderOfPath(A + item.DeleteNoxFile.From) + indexName;
            if (const DWORD rc = BLIHelper::SafeDeleteFile(stale, 3, 1000)) {
                SFAIL(rc) << "Delete temporary index file " << stale << " failed, Error code:" << rc;
                return rc;
            }
        }
    }
    std::wstring name;
    CVhdNameMark::GetVhdMarkFileName(A + item.DeleteNoxFile.From, name);
    const DWORD rc = BLIHelper::SafeDeleteFile(name, 3, 1000);
    if (rc) {
        SFAIL(rc) << "Delete vhd mark file " << name << " failed, Error code:" << rc;
        return rc;
    }
    // A mark that comes back after a crash is deleted again when the step is replayed.
    if (const DWORD synced = plat::Fs().SyncDirectory(GetFolderOfPath(name)))
        SFAIL(synced) << "Flush the folder of vhd mark file " << name << " failed, Error code:" << synced;
    SLOG(2) << "Delete vhd mark file  " << name;
    return 0;
}

DWORD CMoveDataFile::UpdateMTAFile(MergeVhdItem& item) {
    const std::wstring A = GetDestinationOfPath(*destinations, item.DeleteNoxFile.From);
    const std::wstring diskPath = A + item.DeleteNoxFile.From;
    std::wstring path = GetFolderOfPath(diskPath) + DiskLinkFileName(item.Id);
    CVHDMetaFile meta;
    if (!meta.Open2(path)) {
        const DWORD rc = GetLastError() ? GetLastError() : ERROR_FILE_NOT_FOUND;
        SFAIL(rc) << "Open mta file " << path << " failed, Error code:" << rc;
        if (CHelper::Instance().IsNewError(rc, path)) {
            const std::wstring text = SystemText(rc);
            LogJobActivity(jobLog, 2, 2, path.c_str(), rc, text.c_str());
        }
        return rc;
    }
    VHD_META_RECORD record = meta.Record();
    record.parentSession = 0;
    record.parentDisk = 0;
    DWORD rc = meta.WriteNode(record);
    if (rc == 0) rc = meta.Flush();
    if (rc) SFAIL(rc) << "Set parent id in " << path << "failed, Error code:" << rc;
    meta.Close();
    return rc;
}

DWORD CMoveDataFile::Execute() {
    if (!Ready()) return ERROR_INVALID_PARAMETER;
    MergeMarkData data;
    if (DWORD rc = ReadFresh(data, __FUNCTION__)) return rc;
    for (MergeVhdItem& v : data.Vhds) {
        switch (v.Phase) {
            case VMP_MOVE_FILE: {
                DWORD rc = MoveNoxFile(v);
                if (rc) {
                    SFAIL(rc) << "Move Nox files failed, Error code:" << rc;
                    return rc;
                }
                if ((rc = mark->SetVhdPhase(v.Id, VMP_UPDATE_MTA, TRUE))) {
                    SFAIL(rc) << "Set phase "
                              << "VMP_UPDATE_MTA"
                              << " for disk " << v.Id << " failed, Error code:" << rc;
                    return rc;
                }
                [[fallthrough]];
            }
            case VMP_UPDATE_MTA: {
                DWORD rc = UpdateMTAFile(v);
                if (rc) return rc;
                if ((rc = mark->SetVhdPhase(v.Id, VMP_DONE, TRUE))) {
                    SFAIL(rc) << "Set phase "
                              << "VMP_DONE"
                              << " for disk " << v.Id << " failed, Error code:" << rc;
                    return rc;
                }
                break;
            }
            case VMP_DONE:
                break;
            default:
                SFAIL(kAllOnes) << "Invalid vhd merge phase " << v.Phase;
                return kAllOnes;
        }
    }
    return RecordNextPhase(__FUNCTION__);
}
