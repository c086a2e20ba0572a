// Disk chains (see DiskChain.h).
#include "SessionMerge/DiskChain.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "Config/StorageConfiguration.h"
#include "Errors.h"
#include "Files.h"
#include "Text.h"
#include "Helpers.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/StorePaths.h"
#include "Image/VHDImage2.h"
#include "Merge/MergeMarks.h"
#include "SessionMerge/MergeTrace.h"
#include "Merge/VhdUndoPoint.h"
#include "Helpers/SessionLayout.h"
#include "Helpers/StoreHelpers.h"
#include "Store/VHDMetaFile.h"
#include "Time.h"
#include "Vhd/DiskImage.h"

namespace {

// E_INVALIDARG is non-zero, so every caller that tests the returned code with a plain if treats a
// chain that is not ready as a failure.
constexpr DWORD kNotReadyCode = static_cast<DWORD>(E_INVALIDARG);
// Progress and space are counted in whole 64 KiB blocks whatever a record really occupies on disk:
// 10 blocks are reported as 655360 bytes.
constexpr ULONGLONG kStepBytes = 65536;
// The wait stands between attempts and not after the last one, so three attempts cost at most two
// waits, two minutes with the default below.
constexpr DWORD kMoveAttempts = 3;
constexpr DWORD kMoveWaitSeconds = 60;
// These two codes from ReadBlock mark a record that is there but cannot be used. The
// newer-into-older merge handles them apart from other read errors because it also notes the
// session as corrupted.
constexpr DWORD kDamagedRecord = 0xF0000001;
constexpr DWORD kBadRecordSize = 0xF0000013;

// Shared by all chains of the process and atomic, since it may be set while another thread merges.
// Zero stands for the default wait.
std::atomic<DWORD> g_moveWaitMs{0};

DWORD MoveWaitMs() {
    // The value is loaded once, so the test and the result agree even if it is changed meanwhile.
    // Zero gives 60 * 1000 = 60000 ms, which means the shortest wait that can be set is 1 ms, not
    // none.
    const DWORD w = g_moveWaitMs.load();
    return w ? w : kMoveWaitSeconds * 1000;
}

// True for a plain file. A directory, or a path whose information cannot be obtained for whatever
// reason, counts as absent.
bool Exists(const std::wstring& path) {
    plat::FileInfo info;
    return plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS && !info.IsDirectory();
}

// The header of a native disk file; false when it cannot be read or is not sound.
bool ReadNativeHeader(const std::wstring& path, VHD2_HEADER* header) {
    // On false the header may already hold bytes that failed the checks, so a caller has to clear
    // it before using any field.
    std::unique_ptr<plat::IFile> file;
    if (plat::Fs().Open(path, plat::OpenMode::Read(), &file) != ERROR_SUCCESS) return false;
    if (plat::ReadExact(*file, 0, header->bytes, VHD2_HEADER_SIZE) != ERROR_SUCCESS) return false;
    return header->HasMagic() && header->ChecksumMatches();
}

// Either form of the parent path is enough: a disk counts as full only when both the absolute and
// the relative path are empty.
bool HasParent(const VHD2_HEADER& header) {
    return !header.ParentPath().empty() || !header.ParentRelativePath().empty();
}

// The session of the folder that holds a disk path ("...\S%010u\disk..."); 0 when none.
DWORD SessionOfDiskPath(const std::wstring& path) {
    DWORD session = 0;
    return GetSessionNumberByFullPath(path, &session) == 1 ? session : 0;
}

// A file or folder that is already gone counts as success, which lets a merge that was cut off
// repeat its deletions. After a real deletion the folder is flushed so that the file does not come
// back after a crash.
DWORD DeleteDurably(const std::wstring& path) {
    DWORD rc = plat::Fs().Delete(path);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    if (rc == ERROR_SUCCESS) rc = plat::Fs().SyncDirectory(plat::ParentPath(path));
    return rc;
}

// Replaces target by source in one step: a rename, or across volumes a copy
// under target + "_tmp" renamed over target, then the source deleted. Both
// folders are flushed. 0 or the code.
DWORD ReplaceFile(const std::wstring& source, const std::wstring& target) {
    // The code can be non-zero although the rename took place, because a failed folder flush
    // further down is returned too. MoveVDiskFile therefore looks at the files themselves before
    // it gives up.
    DWORD rc = plat::Fs().Rename(source, target, true);
    if (rc == ERROR_NOT_SAME_DEVICE) {
        // The copy is made beside the target so that the second rename stays on one volume and can
        // replace the target in one step. A copy that breaks off leaves the old target whole.
        const std::wstring temp = target + VHD2_TEMP_SUFFIX;
        rc = plat::CopyWholeFile(source, temp, false);
        if (rc == ERROR_SUCCESS) rc = plat::Fs().Rename(temp, target, true);
        if (rc == ERROR_SUCCESS) rc = plat::Fs().SyncDirectory(plat::ParentPath(target));
        // The source goes only after the target's new name has been flushed, so at each moment at
        // least one complete file of the merged data exists.
        if (rc == ERROR_SUCCESS) rc = plat::Fs().Delete(source);
    }
    if (rc == ERROR_SUCCESS) rc = plat::Fs().SyncDirectory(plat::ParentPath(target));
    if (rc == ERROR_SUCCESS) rc = plat::Fs().SyncDirectory(plat::ParentPath(source));
    return rc;
}

}  // namespace

// ---- CDiskChain ---------------------------------------------------------------------------------

CDiskChain::CDiskChain(DWORD disk, CUtitily* utility, const MergeCallbackPair* pair, bool noMove)
    : m_strDiskFileName(CUtitily::GetDiskFileName(disk, 0)), m_dwDisk(disk), m_pUtility(utility), m_bNoMove(noMove) {
    // Without a pair the callback and context are taken from the default m_pair. The utility
    // passed in is borrowed: UnInitMergeChain deletes it only if m_bOwnUtility is set, which
    // EnsureUtility does for one it creates itself.
    if (pair) m_pair = *pair;
    m_pCallback = m_pair.pCallback;
    m_pContext = m_pair.pContext;
}

// Only notes the range; the sessions are enumerated when CreateMergeChain calls EnsureUtility. A
// chain made this way has m_bNoMove set, so a newer-into-older merge leaves the merged file under
// the oldest disk's name.
CDiskChain::CDiskChain(DWORD disk, const std::wstring& root, DWORD first, DWORD last, const MergeCallbackPair* pair)
    : m_strDiskFileName(CUtitily::GetDiskFileName(disk, 0)),
      m_strRoot(root),
      m_dwDisk(disk),
      m_dwFirst(first),
      m_dwLast(last),
      m_bNoMove(true) {
    if (pair) m_pair = *pair;
    m_pCallback = m_pair.pCallback;
    m_pContext = m_pair.pContext;
}

// In a destructor the call reaches this class's own UnInitMergeChain, not an override. Running it
// after an explicit call does no harm, as the first call emptied the disk list and dropped an
// owned utility.
CDiskChain::~CDiskChain() { UnInitMergeChain(); }

// Passing 0 brings back the default wait.
void CDiskChain::SetMoveRetryWaitForTesting(DWORD milliseconds) { g_moveWaitMs.store(milliseconds); }

// Returns true when the caller has to stop, and the callers turn that into kNotReadyCode.
// Readiness comes from CreateMergeChain, so that must run before the other steps.
bool CDiskChain::NotReady(const char* op) {
    if (IsReady()) return false;
    MERGE_TRACE(op) << "Not ready for merge. Skip operation.";
    return true;
}

// Unlike NotReady, a true result here is a success: the callers return 0, since a lone full disk
// has nothing to be merged with.
bool CDiskChain::NoNeed(const char* op) {
    if (IsNeedMerge()) return false;
    MERGE_TRACE(op) << "No need to merge data for disk " << m_dwDisk;
    return true;
}

// A chain without a callback cannot be stopped. Callers that get true give up with code 3.
bool CDiskChain::Stopped(const char* op) {
    if (!m_pCallback || !m_pCallback->IsStopped()) return false;
    MERGE_TRACE(op) << "Merge operation is stopped by caller.";
    return true;
}

// The merges send kind 2 at their start, 3 after each block copied and 4 at the end, the last one
// after a failure or a stop as well. One m_progress object is reused for all calls, so its
// counters carry over from report to report.
void CDiskChain::Report(DWORD kind) {
    if (!m_pCallback) return;
    m_progress.dwKind = kind;
    m_progress.dwDiskNumber = m_dwDisk;
    m_pCallback->OnProgress(&m_progress);
}

// Both native merge directions copy a block through here, so the progress moves only after the
// target has accepted the record. The raw flag goes through to WriteBlock: older into newer passes
// true, newer into older false.
DWORD CDiskChain::PutBlock(IVDiskMerger* source, IVDiskMerger* target, const BYTE* record, DWORD block, bool raw,
                           const char* op) {
    const DWORD rc = target->WriteBlock(record, block, 0, raw);
    if (rc) {
        MERGE_FAIL(op, rc) << "Failed to write block. Index: " << block << ", Err: " << rc;
        return rc;
    }
    // The session named in the progress is the one the block was read from, not the one it is
    // written to.
    m_progress.dwSourceSession = source->GetSessInfo().dwSession;
    m_progress.ullStepBytes = kStepBytes;
    m_progress.ullDoneBytes += kStepBytes;
    Report(3);
    return 0;
}

// The path is filled in even when the result is false. It is built from m_strDiskFileName, so the
// file name of the chain has to be settled before the first call.
bool CDiskChain::DiskOf(const MergeSessRecord& record, const char* op, std::wstring* path) {
    *path = CUtitily::AddBackslash(record.strSessPath) + m_strDiskFileName;
    if (Exists(*path)) return true;
    MERGE_TRACE(op) << "Disk " << *path << " doesn't exist. Disk chain is terminated at session " << record.dwSession
                    << ". EC=" << ERROR_FILE_NOT_FOUND;
    return false;
}

// True means that MergeDisk must return *rc at once: an error when the chain is not ready, 0 when
// there is no data to copy. For a disk merged by an earlier run it also clears the marks that run
// left behind.
bool CDiskChain::NothingToMerge(const char* op, DWORD* rc) {
    *rc = 0;
    if (NotReady(op)) {
        *rc = kNotReadyCode;
        return true;
    }
    if (NoNeed(op)) return true;
    if (!m_bMergedBefore) return false;
    // The chain has exactly one disk when m_bMergedBefore is set, so back() is that disk. The
    // oldest disk's marks are not touched because that disk is no longer in the chain.
    DropFinishedMarks(m_vecVirtualDisk.back()->GetDiskPath(), std::wstring());
    return true;
}

// Tells the callback how much room the merge may take in a folder, as blocks times 64 KiB. It only
// informs: the callback's answer is not used to stop the merge.
void CDiskChain::SendSpaceNeeded(const std::wstring& folder, ULONGLONG blocks) {
    if (!m_pCallback) return;
    MergeSpaceRecord space{};
    space.ullBytes = blocks * kStepBytes;
    const std::u16string text = plat::ToU16(folder);
    // At most 259 UTF-16 units are copied. The record was zeroed above, so a shorter folder text
    // is followed by zeros.
    std::copy_n(text.begin(), std::min<size_t>(text.size(), 259), space.wszFolder);
    m_pCallback->OnSpaceNeeded(&space);
}

// Clears what a finished merge leaves beside its disks. An empty oldest path limits the work to
// the newest disk, as for a chain of one disk. The deletions are tried one by one, and a failed
// one does not keep the next from being tried.
void CDiskChain::DropFinishedMarks(const std::wstring& newest, const std::wstring& oldest) {
    std::wstring mark;
    if (CVhdNameMark::GetVhdMarkFileName(newest, mark) == ERROR_SUCCESS) DeleteDurably(mark);
    // A merge copy of the index beside a finished disk is stale: a later
    // merge into the disk must never take it up.
    DeleteDurably(newest + VHD2_INDEX_SUFFIX + VHD2_MERGE_COPY_SUFFIX);
    if (oldest.empty()) return;
    if (CVhdNameMark::GetVhdMarkFileName(oldest, mark) == ERROR_SUCCESS) DeleteDurably(mark);
    ClearMergeJobCrashFlag(oldest);
}

// Copies every header byte from the parent path up to the checksum, so all fields in that span
// change owner together. A relative path depends on the folder the file lies in, so it is worked
// out again for targetPath. Without an absolute parent path, or if that fails, the copied relative
// path stays.
void CDiskChain::RelinkParent(VHD2_HEADER& target, const VHD2_HEADER& oldest, const std::wstring& targetPath) {
    std::memcpy(target.bytes + vhd2hdr::kParentPath, oldest.bytes + vhd2hdr::kParentPath,
                vhd2hdr::kChecksum - vhd2hdr::kParentPath);
    const std::wstring parent = oldest.ParentPath();
    std::wstring relative;
    if (!parent.empty() && CDynamicVHD2::GenParentRelitivePath(targetPath, parent, relative) == 0)
        target.SetParentRelativePath(relative);
}

// Creates and fills the session list for a chain built from a root and a range; with a utility
// already there it does nothing.
DWORD CDiskChain::EnsureUtility() {
    static const char kOp[] = "CDiskChain::CreateMergeChain";
    if (m_pUtility) return 0;
    m_pUtility = new CUtitily;
    // Ownership is noted before the enumeration, so that the object is freed by UnInitMergeChain
    // even if the enumeration fails.
    m_bOwnUtility = true;
    const DWORD rc = m_pUtility->EnumSess2Merge(m_strRoot, m_dwFirst, m_dwLast, m_only.empty() ? nullptr : &m_only);
    if (rc) {
        MERGE_FAIL(kOp, rc) << "Failed to enumerate session under " << m_strRoot << " between " << m_dwFirst << " and "
                            << m_dwLast << ". EC=" << rc << ", including merging session";
    }
    return rc;
}

// Finds the disks that really belong together and decides what there is to do. Two or more disks
// are a normal merge; a lone full disk needs none; a lone disk whose parent lies outside the range
// was merged earlier; any other lone disk is an error. The disks are not opened for merging until
// InitMergeChain.
DWORD CDiskChain::CreateMergeChain() {
    static const char kOp[] = "CDiskChain::CreateMergeChain";
    if (const DWORD rc = EnsureUtility()) return rc;
    const std::vector<MergeSessRecord>& records = m_pUtility->m_vecSessions;
    if (records.empty()) {
        MERGE_FAIL(kOp, kNotReadyCode) << "No enough sessions to merge under " << m_strRoot
                                       << ". Count=" << static_cast<DWORD>(records.size());
        return kNotReadyCode;
    }
    // The files of the chain carry the name the newest session gives its
    // native image (the VHD name in an encrypted session of the VHD format).
    const std::wstring name = CUtitily::GetNativeDiskFileName(records.back().strSessPath, m_dwDisk);
    if (!name.empty()) m_strDiskFileName = name;
    // From the newest disk back, along the parent identifiers: a disk that
    // is not the parent of the one after it ends the chain, except T of an
    // earlier newer-into-older run that finished it but did not rename it
    // (it bears the newest disk's identifier).
    std::vector<VHD2_HEADER> headers;
    // The test takes the old value and then counts down, so three records give the indexes 2, 1, 0
    // and the unsigned counter does not wrap inside the body.
    for (size_t i = records.size(); i-- > 0;) {
        std::wstring path;
        // A gap ends the chain: disks in sessions older than the gap are not looked at, since
        // nothing links them to the newer ones any more.
        if (!DiskOf(records[i], kOp, &path)) break;
        VHD2_HEADER header;
        // Clearing keeps half-read or unsound fields out of the identifier comparison below.
        if (!ReadNativeHeader(path, &header)) header.Clear();
        bool last = false;
        // The newest disk is accepted without a test, as there is nothing after it to compare
        // with. After that headers.back() is the disk one step newer than the one being looked at.
        if (!headers.empty() && !(headers.back().ParentUniqueID() == header.UniqueID())) {
            // Say the disks from newest to oldest carry the identifiers C, B and again C, and B
            // names A as its parent. The third disk is not B's parent by identifier, but it
            // matches the newest disk, so it is taken in and ends the chain.
            if (header.UniqueID() == headers.front().UniqueID()) {
                MERGE_TRACE(kOp) << "Disk " << path << " was merged into by an earlier run.";
                last = true;
            } else {
                MERGE_TRACE(kOp) << "Disk " << path << " is not the parent of the disk after it. Disk chain is "
                                 << "terminated at session " << records[i].dwSession;
                break;
            }
        }
        // The chain owns the merger from here on; UnInitMergeChain closes and releases it. The
        // session must be attached at once, because the sort and the later path building depend on
        // it.
        auto* merger = new CNoxRWMerger(path, m_bUseHole, &m_pair);
        merger->SetSessInfo(records[i]);
        m_vecVirtualDisk.push_back(merger);
        headers.push_back(header);
        if (last) break;
    }
    // From here on front() is the oldest disk and back() the newest. The headers vector is not
    // sorted with it and stays newest first.
    std::sort(m_vecVirtualDisk.begin(), m_vecVirtualDisk.end(), CUtitily::CompareSessNum);
    if (m_vecVirtualDisk.empty()) {
        MERGE_FAIL(kOp, kNotReadyCode) << "Error: Disk chain is empty.";
        return kNotReadyCode;
    }
    // Set before the cases with a single disk, so that the later steps of a chain with nothing to
    // merge return success and not kNotReadyCode.
    m_bReady = true;
    const MergeSessRecord oldest = m_vecVirtualDisk.front()->GetSessInfo();
    // The headers were collected from the newest disk backwards, so the last one belongs to the
    // oldest disk. UpdateDiskChain and the merges rely on this flag to know whether the merged
    // disk keeps a parent.
    m_bOldestIsFull = !HasParent(headers.back());
    if (m_vecVirtualDisk.size() == 1) {
        const std::wstring path = m_vecVirtualDisk.front()->GetDiskPath();
        const VHD2_HEADER& header = headers.back();
        // The header and the session's own records must both say that the disk is full before the
        // merge is waved off.
        if (!HasParent(header) && CUtitily::IsFullDisk(oldest.strSessPath, m_dwDisk)) {
            m_bNeedMerge = false;
            DropFinishedMarks(path, std::wstring());
            MERGE_TRACE(kOp) << "Only one disk found and it is full disk. Possibly newly added disk or has been merged "
                                "successfully. Count: "
                             << 1 << ", file: " << path;
            return 0;
        }
        // The newest session's disk whose parent (by its own header) lies
        // before the range, or that has none: an earlier run merged it and
        // was cut off before the sessions were removed.
        const DWORD parentSession = HasParent(header) ? SessionOfDiskPath(header.ParentPath()) : 0;
        // Suppose sessions 5 to 8 are to be merged and only the disk of 8 is found. If its header
        // points to session 4, the range has already been folded into it. If it points to 7, its
        // parent is missing and the chain is broken. A parent session of 0, meaning none, matches
        // no record.
        const bool parentInRange = std::any_of(records.begin(), records.end(), [&](const MergeSessRecord& r) {
            return parentSession != 0 && r.dwSession == parentSession;
        });
        if (oldest.dwSession == records.back().dwSession && records.size() > 1 && !parentInRange) {
            m_bMergedBefore = true;
            MERGE_TRACE(kOp) << "Disk " << path << " was merged by an earlier run; its link is brought up to date.";
            return 0;
        }
        MERGE_FAIL(kOp, kNotReadyCode)
            << "No enough disk to be merged. Only found one disk but not a full disk. Count: " << 1
            << ", file: " << path;
        return kNotReadyCode;
    }
    MERGE_TRACE(kOp) << "Disk chain length" << static_cast<DWORD>(m_vecVirtualDisk.size()) << ", from "
                     << m_vecVirtualDisk.front()->GetDiskPath() << " to " << m_vecVirtualDisk.back()->GetDiskPath();
    // Each direction chooses here which disk is written to. It has to happen before
    // InitMergeChain, because the modes are settings of the mergers that are about to be
    // initialized.
    EnableSessRW();
    return 0;
}

// Initializes the disks from oldest to newest. On an error or a stop the ones already initialized
// stay so, and UnInitMergeChain has to follow to close them.
DWORD CDiskChain::InitMergeChain() {
    static const char kOp[] = "CDiskChain::InitMergeChain";
    if (NotReady(kOp)) return kNotReadyCode;
    for (IVDiskMerger* merger : m_vecVirtualDisk) {
        const DWORD rc = merger->Initialize(nullptr);
        if (rc) return rc;
        if (Stopped(kOp)) return 3;
    }
    return 0;
}

// The newest disk's table is prepared for the whole chain and tells, for each block, which disk
// holds its latest version. MergeDisk works from that table and its statistics, so this step comes
// first. The caller's stats are written only on success.
DWORD CDiskChain::PreProcessChain(SiBatStat* stats) {
    static const char kOp[] = "CDiskChain::PreProcessChain";
    if (NotReady(kOp)) return kNotReadyCode;
    if (m_vecVirtualDisk.empty()) return 0;
    IVDiskMerger* newest = m_vecVirtualDisk.back();
    SiBatStat local{};
    const DWORD rc = newest->PreProcessSiBat(&local, static_cast<DWORD>(m_vecVirtualDisk.size()), true);
    if (rc) {
        MERGE_FAIL(kOp, rc) << "Failed to pre-process disk chain: " << newest->GetDiskPath() << ". Err=" << rc;
        return rc;
    }
    if (stats) *stats = local;
    return 0;
}

// Brings the link file of the newest session in line with the merged disk: parent 0 if the oldest
// disk was full, else the session before the range. It needs the session list, so for a chain that
// owns its utility it must run before UnInitMergeChain, after which it would return 0 without
// doing anything.
DWORD CDiskChain::UpdateDiskChain() {
    static const char kOp[] = "CDiskChain::UpdateDiskChain";
    if (NotReady(kOp)) return kNotReadyCode;
    if (NoNeed(kOp)) return 0;
    if (!m_pUtility || m_pUtility->m_vecSessions.empty()) return 0;
    // A lone disk gets a new link only if an earlier run merged it but was cut off before this
    // step.
    if (!m_bMergedBefore && Length() < 2) return 0;
    const MergeSessRecord& target = m_pUtility->m_vecSessions.back();
    CMetaFileMgr link;
    if (link.Open(target.strDestPath, target.dwSession, m_dwDisk)) {
        // The merged disk's parent is the oldest disk's: none for a full one.
        const DWORD parent = m_bOldestIsFull ? 0 : m_pUtility->m_dwPrevSess;
        if (!link.SetParent(parent, m_dwDisk))
            MERGE_FAIL(kOp, GetLastError()) << "Failed to set parent disk " << m_dwDisk << " for merge session "
                                            << target.dwSession << " under " << target.strDestPath;
        link.Flush();
    }
    return 0;
}

// Closing is part of the merge, not mere cleanup: an older-into-newer merge gets its new table and
// header written here, so the result has to be checked.
DWORD CDiskChain::UnInitMergeChain() {
    static const char kOp[] = "CDiskChain::UnInitMergeChain";
    DWORD result = 0;
    if (!IsReady() && m_vecVirtualDisk.empty()) {
        MERGE_TRACE(kOp) << "Not ready for merge. Skip operation.";
        result = kNotReadyCode;
    }
    // Each disk is closed and released even if one before it failed. With several failures the
    // last code is the one returned.
    for (IVDiskMerger* merger : m_vecVirtualDisk) {
        const DWORD rc = merger->UnInitialize();
        if (rc) result = rc;
        merger->Release();
    }
    m_vecVirtualDisk.clear();
    if (m_bOwnUtility) {
        delete m_pUtility;
        m_pUtility = nullptr;
        m_bOwnUtility = false;
    }
    return result;
}

// ---- Older into newer -----------------------------------------------------------------------------

void CO2NDiskChain::EnableSessRW() {
    if (!IsReady() || m_vecVirtualDisk.empty()) return;
    // The cast holds because CreateMergeChain puts nothing but CNoxRWMerger objects into the list.
    auto* newest = static_cast<CNoxRWMerger*>(m_vecVirtualDisk.back());
    newest->SetAppendMode(true);
    // Overrides the hole setting the merger was constructed with.
    newest->SetUseHole(false);
    // Nothing of an earlier, cut-off run is taken up: it recorded no progress.
    newest->SetDiscardMergeCopy(true);
}

// Blocks the newest disk already holds need no room, so the estimate is the used blocks less the
// local ones. With 100 used and 30 local, 70 blocks or 4587520 bytes are announced for the newest
// disk's folder.
DWORD CO2NDiskChain::PreProcessChain(SiBatStat* stats) {
    SiBatStat local{};
    const DWORD rc = CDiskChain::PreProcessChain(&local);
    if (rc) return rc;
    if (stats) *stats = local;
    if (!m_vecVirtualDisk.empty())
        SendSpaceNeeded(m_vecVirtualDisk.back()->GetSessInfo().strDestPath, local.ullUsed - local.ullLocal);
    return 0;
}

// Walks the newest disk's table and copies into that disk each block whose latest version lies in
// an older disk of the range. Blocks from before the range are only renumbered. The link to the
// new parent is set after the last block, so a run that stops early does not change the newest
// disk's parent.
DWORD CO2NDiskChain::MergeDisk() {
    static const char kOp[] = "CO2NDiskChain::MergeDisk";
    if (DWORD rc = 0; NothingToMerge(kOp, &rc)) return rc;
    auto* newest = static_cast<CNoxRWMerger*>(m_vecVirtualDisk.back());
    const DWORD n = static_cast<DWORD>(m_vecVirtualDisk.size());
    // Positions in the table count back from the newest disk: 0 is the newest and L the oldest of
    // the range.
    const DWORD L = n - 1;
    const SiBatStat* stat = newest->GetSiBatStat();
    m_progress = MergeProgressRecord{};
    m_progress.ullTotalBytes = (stat->ullUsed - stat->ullLocal) * kStepBytes;
    Report(2);
    const bool oldestIsRoot = m_bOldestIsFull;
    DWORD rc = 0;
    ULONGLONG count = 0;
    const DWORD blocks = newest->GetBlockCount();
    for (DWORD b = 0; b < blocks; ++b) {
        if (Stopped(kOp)) {
            rc = 3;
            break;
        }
        SIBAT_ENTRY e;
        rc = newest->GetSIBat(b, &e);
        if (rc) break;
        // A block that is unused, or that the newest disk holds itself, is already as it should
        // be.
        if (e.ullSector == VHD2_UNUSED_SECTOR || e.dwIndex == 0) continue;
        // When the range starts at the chain's root, a position beyond it is
        // left from a disk an earlier merge folded into the root: readers
        // take such a block from the root's own table, and so does the merge.
        const DWORD d = oldestIsRoot && e.dwIndex > L ? L : e.dwIndex;
        if (d > L) {
            // The block lies in a disk before the range, and the L older disks of the range drop
            // out of the chain. With three disks L is 2, so the first disk before the range moves
            // from position 3 to 1, and a block at position 5 goes to 3.
            rc = newest->SetSIBat(b, SIBAT_ENTRY{e.dwIndex - L, e.ullSector});
            if (rc) {
                MERGE_FAIL(kOp, rc) << "Failed to set sibat. Index: " << b;
                break;
            }
            continue;
        }
        // Table positions run from newest to oldest, the list from oldest to newest. With n = 3,
        // position 1 is element 1 and position 2 is element 0.
        IVDiskMerger* source = m_vecVirtualDisk[n - 1 - d];
        if (!source) continue;
        BYTE* record = nullptr;
        DWORD unused = 0;
        rc = source->ReadBlock(&record, b, &unused);
        // Code 3 from ReadBlock means here that the disk does not hold the block, not that the
        // merge was stopped. That is acceptable only for the root, which has nothing behind it;
        // for other disks it falls through to the error below.
        if (rc == 3 && d == L && oldestIsRoot) {
            // Not stored in the root either: the block reads as zeros.
            rc = newest->SetSIBat(b, SIBAT_UNWRITTEN);
            if (rc) break;
            continue;
        }
        if (rc) {
            MERGE_FAIL(kOp, rc) << "Failed to read block " << b << ". Err=" << rc;
            break;
        }
        // The record is stored in the newest disk before the next one is read. Writing through the
        // merger also keeps its table in step, so no separate SetSIBat is needed here.
        rc = PutBlock(source, newest, record, b, true, kOp);
        if (rc) break;
        ++count;
    }
    if (rc == 0) {
        // The newest disk takes the oldest disk's parent; the close writes it
        // (with the new table) as the merge's last step.
        const VHD2_HEADER oldest = *static_cast<CNoxRWMerger*>(m_vecVirtualDisk.front())->Header();
        RelinkParent(*newest->Header(), oldest, newest->GetDiskPath());
        // Set only once every block has been handled and the header has its new parent. After an
        // error or a stop it stays unset, so the close does not take the data for completely
        // merged.
        newest->SetDataMerged(true);
    }
    MERGE_TRACE(kOp) << "Merge " << count << " blocks.";
    // Sent after errors and stops too; whether the merge succeeded is told by the return value
    // alone.
    Report(4);
    MERGE_TRACE(kOp) << "Merge disk operation finish. RET=" << rc;
    return rc;
}

// ---- Newer into older -----------------------------------------------------------------------------

void CN2ODiskChain::EnableSessRW() {
    static const char kOp[] = "CN2ODiskChain::EnableSessRW";
    if (!IsReady() || m_vecVirtualDisk.empty()) return;
    // In this direction the oldest disk collects the data, so it is the one opened for appending.
    auto* oldest = static_cast<CNoxRWMerger*>(m_vecVirtualDisk.front());
    oldest->SetAppendMode(true);
    // The merge copy of T's index goes on only with the check point that
    // says how far it is valid; without one it is left over from elsewhere.
    ULONGLONG processed = 0, size = ~0ull;
    // The size is preset to ~0 and still has that value when no check point was recorded. A
    // failing call is dealt with in MergeDisk, which asks again and checks the code.
    CVhdProcessCheckPoint::GetProcess(oldest->GetDiskPath(), processed, size);
    // The copy is thrown away only if there is neither a check point nor a crash flag; either one
    // shows that a merge into this very disk was under way.
    if (size == ~0ull && !IsMergeJobCrashFlagExist(oldest->GetDiskPath())) oldest->SetDiscardMergeCopy(true);
    CConfiguration::Load();
    if (CConfiguration::Record().useHole)
        oldest->SetUseHole(true);
    else
        MERGE_TRACE(kOp) << "Will not use hole this time.";
}

// The oldest disk must take in all used blocks it does not hold yet. With 100 used and 60 in the
// oldest, its folder is announced 40 blocks. On two volumes the final move becomes a full copy, so
// the newer folder is announced 2 * 100 - 60 = 140 as well.
DWORD CN2ODiskChain::PreProcessChain(SiBatStat* stats) {
    static const char kOp[] = "CN2ODiskChain::PreProcessChain";
    SiBatStat local{};
    const DWORD rc = CDiskChain::PreProcessChain(&local);
    if (rc) return rc;
    if (stats) *stats = local;
    if (m_pCallback && m_vecVirtualDisk.size() >= 1) {
        const std::wstring oldFolder = m_vecVirtualDisk.front()->GetSessInfo().strDestPath;
        const std::wstring newFolder = m_vecVirtualDisk.back()->GetSessInfo().strDestPath;
        SendSpaceNeeded(oldFolder, local.ullUsed - local.ullOldest);
        if (CUtitily::IsOnSameVolume(oldFolder, newFolder))
            MERGE_TRACE(kOp) << "Destination contain full: " << oldFolder
                             << " and destination contain inc: " << newFolder << " are on same volume";
        else
            SendSpaceNeeded(newFolder, 2 * local.ullUsed - local.ullOldest);
    }
    return 0;
}

// Copies the newer disks' blocks into the oldest disk T and then lets T take the newest disk N's
// place. It goes through four stages: finding the start, the block loop, the identity change and
// the move. Each stage runs only while rc is 0. Check points on the way let a later run go on
// after the last one recorded.
DWORD CN2ODiskChain::MergeDisk() {
    static const char kOp[] = "CN2ODiskChain::MergeDisk";
    if (DWORD rc = 0; NothingToMerge(kOp, &rc)) return rc;
    const DWORD n = static_cast<DWORD>(m_vecVirtualDisk.size());
    auto* T = static_cast<CNoxRWMerger*>(m_vecVirtualDisk.front());
    auto* N = static_cast<CNoxRWMerger*>(m_vecVirtualDisk.back());
    m_progress = MergeProgressRecord{};
    if (N) {
        const SiBatStat* stat = N->GetSiBatStat();
        m_progress.ullTotalBytes = (stat->ullUsed - stat->ullOldest) * kStepBytes;
    }
    Report(2);
    const ULONGLONG started = GetTickCount64();
    if (!T || !N) {
        MERGE_FAIL(kOp, 2) << " m_vecVirtualDisk.size(): " << n;
        return 2;
    }
    const DWORD L = n - 1;
    const std::wstring tPath = T->GetDiskPath();
    const std::wstring nPath = N->GetDiskPath();
    DWORD rc = 0;
    bool stats = false;
    ULONGLONG mergedBlocks = 0, mergedBytes = 0;

    // ---- Where to start ----
    ULONGLONG processed = 0, size = ~0ull;
    CVhdProcessCheckPoint checkPoint;
    DWORD start = 0;
    rc = CVhdProcessCheckPoint::GetProcess(tPath, processed, size);
    if (rc) {
        MERGE_FAIL(kOp, rc) << "Get previous process failed for " << tPath << ", Error code:" << rc;
    } else if ((rc = checkPoint.CreateCheckPoint(tPath)) != 0) {
        MERGE_FAIL(kOp, rc) << "Create VHD check point file failed for " << tPath << ", Error code:" << rc;
    } else if (static_cast<LONGLONG>(size) >= 1) {
        // A missing check point leaves the size at ~0, which is -1 as a signed number, so neither
        // it nor a size of 0 comes into this branch. Here a merge with recorded data is resumed.
        MERGE_TRACE(kOp) << " The disk has been have merged " << processed << "blocks, " << tPath << " size [" << size
                         << "].";
        // The limit keeps a recorded count larger than the present table from starting the loop
        // beyond its end. If it equals the block count, the loop is skipped and only the handover
        // is left to do.
        start = static_cast<DWORD>(std::min<ULONGLONG>(processed, N->GetBlockCount()));
    } else {
        // With no check point at all, progress may still be recorded in the older flag beside the
        // newest disk. It is trusted only if T has no crash flag; otherwise the copying begins
        // again at block 0.
        ULONGLONG old = 0;
        if (size == ~0ull && CVhdProcessCheckPoint::IsExistOldProcessFlag(nPath, old))
            start =
                IsMergeJobCrashFlagExist(tPath) ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(old, N->GetBlockCount()));
        else
            start = static_cast<DWORD>(std::min<ULONGLONG>(processed, N->GetBlockCount()));
        ULONGLONG dataSize = 0;
        // The starting point is recorded together with T's present data size before anything is
        // copied, so a run cut off early already has a check point.
        if (!T->GetVHDCurDataSize(&dataSize)) {
            MERGE_FAIL(kOp, 2) << " GetVHDCurDataSize failed, Error code:" << 2;
            rc = 2;
        } else if ((rc = checkPoint.UpdateProcess(start, dataSize)) != 0) {
            MERGE_FAIL(kOp, rc) << "Update the process check point failed for " << tPath << ", Error code:" << rc;
        }
    }
    DWORD alreadyMerged = 0;
    if (rc == 0) {
        // Counts the blocks before the start that had to come from newer disks, so that the
        // progress and the statistics include the work of earlier runs.
        rc = N->CountMergedBlocks(start, L, &alreadyMerged);
        if (rc) MERGE_FAIL(kOp, rc) << "The the processed data blocks failed for " << nPath << ", Error code:" << rc;
    }
    if (rc == 0) {
        mergedBlocks = alreadyMerged;
        // The work of earlier runs goes out as one large step: 200 blocks make 13107200 bytes.
        m_progress.ullStepBytes = static_cast<ULONGLONG>(alreadyMerged) * kStepBytes;
        Report(3);
        if (alreadyMerged) MERGE_TRACE(kOp) << "Has processed " << alreadyMerged << " data blocks for " << nPath;
        // The flag stays for as long as blocks are being written. A stop on request and a
        // successful end remove it; an error or a crash leaves it for the next run to find.
        rc = SetMergeJobCrashFlag(tPath);
        if (rc) MERGE_FAIL(kOp, rc) << " SetMergeJobCrashFlag failed for " << tPath << ", Error code:" << rc;
    }

    // ---- The block loop ----
    if (rc == 0) {
        stats = true;
        CConfiguration::Load();
        DWORD percent = CConfiguration::Record().mergeFlushPercent;
        // A setting outside 1 to 100 is replaced by 10, which also rules out a division by zero
        // below.
        if (percent < 1 || percent > 100) percent = 10;
        const DWORD blocks = N->GetBlockCount();
        // This is the block count divided by the setting, rounded up. 1000 blocks with 10 give a
        // check point every 100 blocks, with 50 every 20, so a larger setting means more frequent
        // ones. At least one block gives at least 1, so the modulo below is valid; with no blocks
        // the loop does not run.
        const DWORD interval = static_cast<DWORD>((static_cast<ULONGLONG>(percent) + blocks - 1) / percent);
        for (DWORD b = start; b < blocks; ++b) {
            SIBAT_ENTRY top;
            rc = N->GetSIBat(b, &top);
            if (rc) {
                MERGE_FAIL(kOp, rc) << " GetSiBat failed. uiIdx=" << b << ", Error code:" << rc;
                break;
            }
            const bool stored = top.ullSector != VHD2_UNUSED_SECTOR;
            // An unwritten block can only be charged to the oldest disk or one before it. A newer
            // disk named as its holder contradicts itself, and the merge stops before it relies on
            // such a table.
            if (!stored && top.dwIndex < L) {
                MERGE_FAIL(kOp, 2) << " block " << b << " has invalid SIBAT[" << top.dwIndex << ", " << top.ullSector
                                   << "].";
                rc = 2;
                break;
            }
            // Positions below L are the disks newer than T. With four disks, position 1 is element
            // 4 - 1 - 1 = 2.
            if (top.dwIndex < L) {
                IVDiskMerger* source = m_vecVirtualDisk[n - 1 - top.dwIndex];
                if (source) {
                    BYTE* record = nullptr;
                    DWORD unused = 0;
                    rc = source->ReadBlock(&record, b, &unused);
                    if (rc == kDamagedRecord || rc == kBadRecordSize) {
                        // The damaged record is the only copy of the block's
                        // latest data: merging on would put an older version
                        // of it in its place without a word. The merge stops
                        // and leaves every disk as it is.
                        MERGE_FAIL(kOp, rc)
                            << "Warning! Found corrupted block when read data from " << source->GetDiskPath()
                            << ", please run a verify backup to recover this corrupted block!";
                        // The session is marked through the newest disk's path, although the
                        // damaged record may lie in one of the disks between.
                        BLIHelper::SetCorruptedSessionNumber(nPath);
                        break;
                    }
                    if (rc) {
                        MERGE_FAIL(kOp, rc) << "Failed to read block " << b << ". Err=" << rc;
                        MERGE_FAIL(kOp, rc) << "SiBat in latest session " << N->GetSessInfo().strSessPath
                                            << ": SI=" << top.dwIndex << ", BAT=" << top.ullSector;
                        MERGE_FAIL(kOp, rc) << "Index of virtual disk chain contain block is " << n - top.dwIndex - 1
                                            << ". Chain size: " << n << ", from " << T->GetSessInfo().strSessPath
                                            << " to " << N->GetSessInfo().strSessPath;
                        break;
                    }
                    // The real record length feeds the throughput figures, unlike the progress,
                    // which counts a fixed 64 KiB per block.
                    mergedBytes += LoadRecordHeader(record).dwRecordLength;
                    rc = PutBlock(source, T, record, b, false, kOp);
                    if (rc) break;
                    ++mergedBlocks;
                }
            } else {
                // Nothing is copied for a block held by T or by a disk before it. T's own table
                // must still agree with the newest one on whether the block is stored; if one says
                // so and the other does not, following either could lose data.
                SIBAT_ENTRY own;
                rc = T->GetSIBat(b, &own);
                if (rc) {
                    MERGE_FAIL(kOp, rc) << " GetSiBat failed. uiIdx=" << b << ", Error code:" << rc;
                    break;
                }
                if (stored != (own.ullSector != VHD2_UNUSED_SECTOR)) {
                    MERGE_FAIL(kOp, 2) << " SIBAT corruption at block " << b << ", top[" << top.dwIndex << ", "
                                       << top.ullSector << "], bottom[" << own.dwIndex << ", " << own.ullSector << "].";
                    rc = 2;
                    break;
                }
            }
            // A count of finished blocks and also the index a resumed run starts with: after block
            // 99 it is 100.
            const DWORD done = b + 1;
            // Asked once per block, so the decision to make a check point and the decision to
            // leave rest on the same answer. The current block is complete by then.
            const bool stop = m_pCallback && m_pCallback->IsStopped();
            if (done % interval == 0 || done == blocks || stop) {
                // The order matters: data first, then the backup of the hole file, and the check
                // point last. Recorded earlier, it could claim blocks that were not yet flushed,
                // and a resumed run would skip them.
                rc = T->FlushData();
                if (rc) {
                    MERGE_FAIL(kOp, rc) << "Flush data failed during merge VHD, Error code:" << rc;
                    break;
                }
                const std::wstring holes = tPath + VHD2_HOLES_SUFFIX;
                rc = BackupHoleFile(holes);
                if (rc) {
                    MERGE_FAIL(kOp, rc) << " Backup hole file " << holes << " failed, Error code:" << rc;
                    break;
                }
                ULONGLONG dataSize = 0;
                if (!T->GetVHDCurDataSize(&dataSize)) {
                    MERGE_FAIL(kOp, 2) << " GetVHDCurDataSize failed, Error code:" << 2;
                    rc = 2;
                    break;
                }
                MERGE_TRACE(kOp) << " Merged " << done << " blocks, " << tPath << " size [" << dataSize << "].";
                rc = checkPoint.UpdateProcess(done, dataSize);
                if (rc) {
                    MERGE_FAIL(kOp, rc) << "Update the process check point failed for " << tPath
                                        << ", Error code:" << rc;
                    break;
                }
                // The check point just written is kept for the next run, and the crash flag goes
                // because this is an orderly end. A stop at the very last block also returns 3 and
                // leaves the handover to the next run, which then starts at the block count.
                if (stop) {
                    MERGE_TRACE(kOp) << "Merge operation is stopped by caller.";
                    ClearMergeJobCrashFlag(tPath);
                    rc = 3;
                    break;
                }
            }
        }
    }
    if (stats) {
        // At least one second is assumed, since the time is used as a divisor below.
        ULONGLONG seconds = (GetTickCount64() - started) / 1000;
        if (seconds < 1) seconds = 1;
        MERGE_TRACE(kOp) << "********Performance statistic********";
        MERGE_TRACE(kOp) << "Merged data blocks:" << mergedBlocks;
        MERGE_TRACE(kOp) << "Merged total data :" << FormatSizeText(mergedBytes) << " (" << mergedBytes << " bytes)";
        MERGE_TRACE(kOp) << "Elapse time       :" << FormatTimeText(static_cast<DWORD>(seconds)) << " (" << seconds
                         << " s)";
        // Bytes per minute: 3000000 bytes in 20 seconds give 3000000 * 60 / 20 = 9000000.
        MERGE_TRACE(kOp) << "IO Throughput     :" << FormatSizeText(mergedBytes * 60 / seconds) << "/Min";
        MERGE_TRACE(kOp) << "*************************************";
    }

    // ---- Taking over the newest disk's place ----
    if (rc == 0) {
        // All blocks are in T and covered by a check point, so the flag has done its work before
        // the handover begins.
        rc = ClearMergeJobCrashFlag(tPath);
        if (rc) MERGE_FAIL(kOp, rc) << "ClearMergeJobCrashFlag failed for " << tPath << ", Error code:" << rc;
    }
    if (rc == 0) {
        std::wstring tempImage, tempIndex;
        // Together with T's image and index paths, these temporary names go into the mark beside
        // the newest disk. The mark is written before T's identifier changes or any file moves, so
        // the handover is on record from its first step; DropFinishedMarks removes it after the
        // move.
        GetDiskSideFilePath(nPath.c_str(), tempImage, TRUE, VHD2_TEMP_SUFFIX);
        GetDiskSideFilePath(nPath.c_str(), tempIndex, FALSE, VHD2_TEMP_SUFFIX);
        const std::wstring tIndex = T->GetDiskChain() ? T->GetDiskChain()->strIndexPath : std::wstring();
        rc = CVhdNameMark::SetName(nPath, tPath.c_str(), tempImage.c_str(), tIndex.c_str(), tempIndex.c_str());
        if (rc) MERGE_FAIL(kOp, rc) << "Set VHD name mark file failed for " << nPath << ", Error code:" << rc;
    }
    if (rc == 0) {
        VHD2_HEADER* header = T->Header();
        // T takes over the newest disk's identifier, so a later disk that names the newest one as
        // its parent by identifier matches the merged file. It also lets CreateMergeChain
        // recognise T if the rename does not happen.
        const GUID oldId = header->UniqueID();
        header->SetUniqueID(N->Header()->UniqueID());
        MERGE_TRACE(kOp) << "Update the parent disk ID from " << GuidToBracedUpper(oldId) << " to "
                         << GuidToBracedUpper(header->UniqueID());
        // T takes the newest disk's place: its relative parent path is made
        // for that place.
        RelinkParent(*header, VHD2_HEADER(*header), nPath);
        T->SetDataMerged(true);
        // With m_bNoMove set, T keeps its old name but already bears the newest disk's identifier,
        // and its marks stay in place.
        if (!m_bNoMove) rc = MoveVDiskFile(T, N);
    }
    Report(4);
    MERGE_TRACE(kOp) << "Merge disk operation finish. RET=" << rc;
    return rc;
}

// Closes all disks, clears the newest disk's side files and puts the merged file under the newest
// disk's name. Nothing of the newest disk is deleted before every close has succeeded.
DWORD CN2ODiskChain::MoveVDiskFile(IVDiskMerger* oldest, IVDiskMerger* newest) {
    static const char kOp[] = "CN2ODiskChain::MoveVDiskFile";
    if (NotReady(kOp)) return kNotReadyCode;
    if (NoNeed(kOp)) return 0;
    if (!oldest || !newest) return kNotReadyCode;
    const std::wstring source = CUtitily::AddBackslash(oldest->GetSessInfo().strSessPath) + m_strDiskFileName;
    const std::wstring target = CUtitily::AddBackslash(newest->GetSessInfo().strSessPath) + m_strDiskFileName;
    // Closing finishes T: its own index goes, its table and header are written.
    for (IVDiskMerger* merger : m_vecVirtualDisk) {
        // The mergers stay in the list, and UnInitMergeChain calls UnInitialize on them once more
        // before it releases them, so a second call must be possible.
        const DWORD rc = merger->UnInitialize();
        if (rc) {
            MERGE_FAIL(kOp, rc) << "Failed to close disk " << merger->GetDiskPath() << ". EC=" << rc;
            return rc;
        }
    }
    // What describes the newest disk's file goes before T takes its name:
    // its index, its holes and the reclaim scan's progress would otherwise be
    // read as the merged disk's.
    for (const wchar_t* suffix : {VHD2_INDEX_SUFFIX, VHD2_HOLES_SUFFIX, L".holes.bak", VHD2_PROGRESS_SUFFIX}) {
        // Missing side files are no error. If one cannot be deleted, the move is given up while
        // both disk files still have their own names.
        const DWORD rc = DeleteDurably(target + suffix);
        if (rc) {
            MERGE_FAIL(kOp, rc) << "Failed to delete " << target << suffix << ". ERR=" << rc;
            return rc;
        }
    }
    DWORD rc = 0;
    for (DWORD attempt = 1; attempt <= kMoveAttempts; ++attempt) {
        // A failed attempt can be repeated from the start: the source is deleted only after the
        // target is complete, and a left-over temporary copy is made anew.
        rc = ReplaceFile(source, target);
        if (rc == 0) break;
        MERGE_FAIL(kOp, rc) << "Failed to move Nox file from " << source << " to " << target << ". ERR=" << rc
                            << ". Retry after " << kMoveWaitSeconds << "seconds.";
        if (attempt < kMoveAttempts) Sleep(MoveWaitMs());
    }
    if (rc) {
        // ReplaceFile can report a failed folder flush after the rename has gone through, and a
        // repeated attempt then finds no source. Source gone and target present shows that the
        // move took place, so the work goes on and 0 is returned.
        if (!Exists(source) && Exists(target)) {
            MERGE_TRACE(kOp) << "Perhaps Nox file has been moved successfully while API return failed.";
        } else {
            MERGE_FAIL(kOp, rc) << "Unable to move Nox file. Fatal error!";
            // The caller gets this fixed value; the code of the last attempt is only in the trace.
            return 0xFFFFFFFFu;
        }
    }
    // The hole and scan files of T describe the merged file: they follow it
    // (without them the next merge into the disk uses no holes).
    for (const wchar_t* suffix : {VHD2_HOLES_SUFFIX, VHD2_PROGRESS_SUFFIX}) {
        if (Exists(source + suffix)) ReplaceFile(source + suffix, target + suffix);
    }
    // Comes last, so that the marks stay for as long as any file still has to be moved.
    DropFinishedMarks(target, source);
    return 0;
}

// ---- VHD disks ------------------------------------------------------------------------------------

DWORD MergeImageIntoParent(const std::wstring& child, const std::wstring& parent, IMergeCallback* callback,
                           IEventMessage* context) {
    // Held until the function returns, on every path. If locks are not supported there, the merge
    // goes on without one.
    std::unique_ptr<CDiskMergeLock> lock;
    const DWORD locked = CDiskMergeLock::Acquire(parent, &lock);
    if (locked != 0 && locked != ERROR_NOT_SUPPORTED) return locked;
    // An undo point left by an earlier merge is dealt with before the child is opened and before a
    // new one is created for the same parent.
    if (!VHDUndoPoint::CheckUndoPoint(parent, context)) return VHD2_ERR_UNDO_POINT;
    DWORD error = 0;
    CDiskImage* image = OpenVDisk(child, &error, nullptr, 1, nullptr, 0, context);
    if (!image) return error ? error : VHD2_ERR_OPEN;
    // It must exist before Merge changes the parent. If it cannot be made, the image is released
    // and the parent has not been written to.
    if (!VHDUndoPoint::CreateUndoPoint(parent)) {
        ReleaseVDisk(image);
        return VHD2_ERR_UNDO_POINT;
    }
    const BOOL merged = image->Merge(0, callback);
    DWORD code = merged ? 0 : image->GetErrorCode();
    // A failed merge without a code of its own must not look like success to the caller.
    if (!merged && code == 0) code = VHD2_ERR_GENERIC;
    ReleaseVDisk(image);
    // Removed only after success and after the image is closed. A failed merge keeps its undo
    // point, which the next call meets in CheckUndoPoint.
    if (merged) VHDUndoPoint::RemoveUndoPoint(parent);
    return code;
}

// Collects file paths in m_paths and leaves the merger list of the base class empty. Unlike the
// native chain it reads no image headers: it goes by which files exist and by what the sessions'
// records say.
DWORD CVhdDiskChain::CreateMergeChain() {
    static const char kOp[] = "CVhdDiskChain::CreateMergeChain";
    if (const DWORD rc = EnsureUtility()) return rc;
    const std::vector<MergeSessRecord>& records = m_pUtility->m_vecSessions;
    if (records.empty()) return kNotReadyCode;
    // The files of the chain carry the name the newest session gives its VHD
    // image (the native name in an uncompressed, unencrypted session of the
    // native format).
    const std::wstring name = CUtitily::GetVhdDiskFileName(records.back().strSessPath, m_dwDisk);
    m_strDiskFileName = name.empty() ? CUtitily::GetDiskFileName(m_dwDisk, 1) : name;
    // The merge of each disk into its parent leaves the merged file under the
    // child's name: the disks an earlier run merged are gone, and the chain
    // starts where it stopped.
    for (size_t i = records.size(); i-- > 0;) {
        std::wstring path;
        if (!DiskOf(records[i], kOp, &path)) break;
        // The search runs from newest to oldest and each path goes to the front, so sessions 4, 3
        // and 2 end up as 2, 3, 4.
        m_paths.insert(m_paths.begin(), path);
    }
    if (m_paths.empty()) {
        MERGE_FAIL(kOp, kNotReadyCode) << "Error: Disk chain is empty.";
        return kNotReadyCode;
    }
    m_bReady = true;
    // The first session of the range that holds the disk says whether the
    // merged disk has a parent.
    for (const MergeSessRecord& r : records) {
        // Sessions without a link file for this disk are passed over, as the disk may have been
        // added in the middle of the range.
        if (!Exists(CUtitily::AddBackslash(r.strSessPath) + DiskLinkFileName(m_dwDisk))) continue;
        m_bOldestIsFull = CUtitily::IsFullDisk(r.strSessPath, m_dwDisk);
        break;
    }
    if (m_paths.size() == 1) {
        // The search starts at the newest session and ends at the first gap, so a lone path
        // belongs to the newest one, which is the last record.
        const size_t first = records.size() - 1;
        if (CUtitily::IsFullDisk(records[first].strSessPath, m_dwDisk)) {
            m_bNeedMerge = false;
            MERGE_TRACE(kOp) << "Only one disk found and it is full disk. Count: 1, file: " << m_paths[0];
            return 0;
        }
        // In a range of several sessions, a lone disk that is not full is what finished earlier
        // merges leave. If the range is a single session, there was nothing to merge it with, and
        // that is an error.
        if (records.size() > 1) {
            m_bMergedBefore = true;
            MERGE_TRACE(kOp) << "Disk " << m_paths[0]
                             << " was merged by an earlier run; its link is brought up to date.";
            return 0;
        }
        MERGE_FAIL(kOp, kNotReadyCode) << "No enough disk to be merged. Only found one disk but not a full disk. "
                                       << "Count: 1, file: " << m_paths[0];
        return kNotReadyCode;
    }
    MERGE_TRACE(kOp) << "Disk chain length" << static_cast<DWORD>(m_paths.size()) << ", from " << m_paths.front()
                     << " to " << m_paths.back();
    return 0;
}

DWORD CVhdDiskChain::InitMergeChain() {
    // There is nothing to open in advance: MergeImageIntoParent opens each child when its turn
    // comes.
    if (NotReady("CVhdDiskChain::InitMergeChain")) return kNotReadyCode;
    return 0;
}

DWORD CVhdDiskChain::PreProcessChain(SiBatStat* stats) {
    static const char kOp[] = "CVhdDiskChain::PreProcessChain";
    if (NotReady(kOp)) return kNotReadyCode;
    // Each disk's data is written into its parent in turn, so the merge may
    // take up to what the newer disks hold, counted in whole steps of the
    // files as they stand: the oldest disk's steps and all of them.
    SiBatStat local{};
    local.ullChainLength = m_paths.size();
    for (size_t i = 0; i < m_paths.size(); ++i) {
        plat::FileInfo info;
        if (const DWORD rc = plat::Fs().GetInfo(m_paths[i], &info)) {
            MERGE_FAIL(kOp, rc) << "Failed to read the size of " << m_paths[i] << ". Err=" << rc;
            return rc;
        }
        // Rounded up to whole steps: 65536 bytes are one step, 65537 are two, and an empty file is
        // none. Files of 100, 20 and 30 steps give 150 used, 100 oldest and 30 local, so 50 steps
        // or 3276800 bytes are announced for the oldest session's folder.
        const ULONGLONG steps = (info.size + kStepBytes - 1) / kStepBytes;
        local.ullUsed += steps;
        if (i == 0) local.ullOldest = steps;
        if (i + 1 == m_paths.size()) local.ullLocal = steps;
    }
    if (stats) *stats = local;
    if (m_paths.size() >= 2 && m_pUtility && !m_pUtility->m_vecSessions.empty())
        SendSpaceNeeded(m_pUtility->m_vecSessions.front().strDestPath, local.ullUsed - local.ullOldest);
    return 0;
}

DWORD CVhdDiskChain::MergeDisk() {
    static const char kOp[] = "CVhdDiskChain::MergeDisk";
    if (NotReady(kOp)) return kNotReadyCode;
    // NothingToMerge cannot be used here, because it takes the disk's path from the merger list,
    // which is empty in this class.
    if (NoNeed(kOp) || m_bMergedBefore) return 0;
    m_progress = MergeProgressRecord{};
    Report(2);
    DWORD rc = 0;
    // Runs from oldest to newest, because each result is the parent of the next step. For A, B, C
    // the disk B is merged into A and the result bears B's name, then C is merged into that. After
    // a failure or a stop the finished steps remain, and the next run finds a shorter chain.
    for (size_t i = 1; i < m_paths.size(); ++i) {
        if (Stopped(kOp)) {
            rc = 3;
            break;
        }
        rc = MergeImageIntoParent(m_paths[i], m_paths[i - 1], m_pCallback, m_pContext);
        if (rc) {
            MERGE_FAIL(kOp, rc) << "Failed to merge " << m_paths[i] << " into " << m_paths[i - 1] << ". Err=" << rc;
            break;
        }
    }
    Report(4);
    MERGE_TRACE(kOp) << "Merge disk operation finish. RET=" << rc;
    return rc;
}

DWORD CVhdDiskChain::UnInitMergeChain() {
    // The base class knows nothing of the paths, so they are dropped here; it then releases an
    // owned utility and supplies the return code.
    m_paths.clear();
    return CDiskChain::UnInitMergeChain();
}
