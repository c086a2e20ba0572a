// Merging a differencing VHD (the child) into its parent, so that afterwards
// one file under the child's name, with the child's identity, shows what the
// child showed.
//
// Crash safety. The caller takes an undo point of the parent first. Every
// block the child holds is written into the parent through the parent's VHD
// writer with the parent's own blocks kept (SetKeepStoredBlocks): a block the
// parent held gets a new block at the end, and the parent's table names it
// only from the parent's close on; so the undo point, which restores the
// table, footers and length, gives back the parent's recovery point whole.
// The footers then take the child's identity, and finally the parent is
// renamed over the child in one step: the child's name never goes missing,
// and until that rename the child is untouched.
//
// Exclusion. The merge holds the parent's merge lock (CDiskMergeLock) for its
// whole run, taking it itself when its caller did not: no other open rolls
// the parent back meanwhile, and no second merge writes into it.
#include <cstring>
#include <memory>
#include <new>

#include "Errors.h"
#include "LateClose.h"
#include "Files.h"
#include "Helpers/DebugHooks.h"
#include "Helpers/StorePaths.h"
#include "Log/LogStream.h"
#include "Merge/MergeCallback.h"
#include "Vhd/VhdImageMerge.h"
#include "Merge/VhdUndoPoint.h"
#include "Helpers/StoreHelpers.h"
#include "Vhd/DiffVHD.h"
#include "Vhd/DynamicVHD.h"
#include "Vhd/VHDImage.h"
#include "Vhd/VhdHelpers.h"

namespace {

#define MERGELOG(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogInfo)

constexpr ULONGLONG kStepBytes = 0x10000;
constexpr DWORD kStopEventInterval = 1;

bool StoppedByCaller(IMergeCallback* callback) {
    if (!callback || !callback->IsStopped()) return false;
    MERGELOG(0) << "Merge operation is stopped by caller.";
    return true;
}

}  // namespace

INT MergewithParentVHD(const std::wstring& childPath, IMergeCallback* callback, IEventMessage* activityLog) {
    if (StoppedByCaller(callback)) return VHD_MERGE_STOPPED_BY_CALLER;
    CVHDImage child;
    child.SetActivityLog(activityLog);
    if (!child.Create(childPath.c_str(), nullptr, 3)) {
        MERGELOG(child.GetErrorCode()) << "MergewithParentVHD: cChild.Create[" << childPath << "] failed.";
        return VHD_MERGE_FAILED;
    }
    auto* childTop = dynamic_cast<CDiffVHD*>(child.GetDisk(0));
    if (!childTop) {
        MERGELOG(0) << "MergewithParentVHD: " << childPath << " is not a differencing disk.";
        return VHD_MERGE_FAILED;
    }
    const std::wstring parentPath = childTop->GetParentPath();
    CVHDImage parent;
    parent.SetActivityLog(activityLog);
    if (!parent.Create(parentPath.c_str(), nullptr, 3)) {
        MERGELOG(parent.GetErrorCode()) << "MergewithParentVHD: cParent.Create[" << parentPath << "] failed.";
        return VHD_MERGE_FAILED;
    }
    auto* parentTop = dynamic_cast<CDynamicVHD*>(parent.GetDisk(0));
    if (!parentTop) return VHD_MERGE_FAILED;
    // The parent's own blocks stay where they are (see the top of this file).
    parentTop->SetKeepStoredBlocks(TRUE);

    const DWORD blockSize = childTop->GetDynamicHeader()->BlockSize;
    const DWORD count = childTop->GetDynamicHeader()->MaxTableEntries;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[blockSize ? blockSize : 1]);
    if (!buffer || blockSize == 0) {
        MERGELOG(ERROR_NOT_ENOUGH_MEMORY) << " : allocate chunk failed, size: " << blockSize;
        return VHD_MERGE_FAILED;
    }
    // The stop event of the destination that holds the child's session folder.
    std::wstring lockName;
    GetDestinationLockName(GetFolderOfPath(childPath), lockName);
    std::unique_ptr<plat::NamedEvent> stopEvent = CreateAccessableEvent(lockName);
    if (!stopEvent) {
        const DWORD code = GetLastError();
        MERGELOG(code) << "MergeToParentVHD: CreateAccessableEvent[" << PurgeStopEventName(lockName) << "] failed.err["
                       << code << "]";
        return VHD_MERGE_FAILED;
    }
    MERGE_PROGRESS progress{};
    if (callback) {
        if (StoppedByCaller(callback)) return VHD_MERGE_STOPPED_BY_CALLER;
        progress.dwKind = 2;
        progress.ullTotalBytes = static_cast<ULONGLONG>(count) * kStepBytes;
        callback->OnProgress(&progress);
    }

    INT result = VHD_MERGE_DONE;
    DWORD sinceTest = 0;
    LONGLONG lastPercent = -1;
    for (DWORD i = 0; i < count && result == VHD_MERGE_DONE; ++i) {
        if (sinceTest % kStopEventInterval == 0) {
            sinceTest = 0;
            if (stopEvent->Wait(0) == WAIT_OBJECT_0) {
                MERGELOG(0) << "Merge operation is stopped by a starting backup.";
                result = VHD_MERGE_STOPPED_BY_EVENT;
                break;
            }
        }
        if (StoppedByCaller(callback)) {
            result = VHD_MERGE_STOPPED_BY_CALLER;
            break;
        }
        const VHD_BLOCK_MAP_ENTRY* e = child.GetBlockMap().Entry(i);
        if (e && e->ulSector != VHD_BAT_UNUSED && e->pDisk == childTop) {
            const ULONGLONG offset = static_cast<ULONGLONG>(i) * blockSize;
            ULONGLONG at = 0;
            if (childTop->Seek(static_cast<LONGLONG>(offset), &at, 0) != 0 || at != offset) {
                MERGELOG(childTop->GetLastErrorCode())
                    << "MergeToparentVHD[" << childPath << "]: cChild.Seek[" << offset << "] failed.";
                result = VHD_MERGE_FAILED;
                break;
            }
            DWORD got = 0;
            if (childTop->Read(buffer.get(), blockSize, &got) != 0) {
                MERGELOG(childTop->GetLastErrorCode())
                    << "MergeToparentVHD[" << childPath << "]: cChild.Read[" << blockSize << "] failed.";
                result = VHD_MERGE_FAILED;
                break;
            }
            if (StoppedByCaller(callback)) {
                result = VHD_MERGE_STOPPED_BY_CALLER;
                break;
            }
            if (parentTop->Seek(static_cast<LONGLONG>(offset), &at, 0) != 0 || at != offset) {
                MERGELOG(parentTop->GetLastErrorCode())
                    << "MergeToparentVHD[" << childPath << "]: cParent.Seek[" << offset << "] failed.";
                result = VHD_MERGE_FAILED;
                break;
            }
            if (StoppedByCaller(callback)) {
                result = VHD_MERGE_STOPPED_BY_CALLER;
                break;
            }
            DWORD written = 0;
            if (got != 0 && (parentTop->Write(buffer.get(), got, &written) != 0 || written != got)) {
                MERGELOG(parentTop->GetLastErrorCode())
                    << "MergeToparentVHD[" << childPath << "]: cParent.Write[" << got << "] failed.";
                result = VHD_MERGE_FAILED;
                break;
            }
            ++sinceTest;
        }
        if (callback) {
            progress.dwKind = 3;
            progress.ullStepBytes = kStepBytes;
            progress.ullDoneBytes += kStepBytes;
            callback->OnProgress(&progress);
        }
        const LONGLONG percent = static_cast<LONGLONG>(i) * 100 / static_cast<LONGLONG>(count);
        if (percent % 5 == 0) {
            if (percent != lastPercent) {
                MERGELOG(0) << ": merge finished, " << percent << "%";
                lastPercent = percent;
            }
            CallDebugHook(1);
        }
        if (callback)
            callback->OnByteProgress(0, static_cast<ULONGLONG>(count) * blockSize,
                                     static_cast<ULONGLONG>(i + 1) * blockSize);
    }
    buffer.reset();
    if (result == VHD_MERGE_DONE) MERGELOG(0) << ": merge finished, 100% ";
    const BOOL parentClosed = parent.Close();
    const BOOL childClosed = child.Close();
    if (!parentClosed || !childClosed) return VHD_MERGE_FAILED;
    return result;
}

BOOL CVHDImage::Merge(ULONGLONG /*value*/, IMergeCallback* callback) {
    auto* top = dynamic_cast<CDiffVHD*>(Top());
    if (!top || !top->GetParentDisk()) {
        MERGELOG(0) << "CVHDImage::Merge: no parent disk";
        return FALSE;
    }
    const std::wstring childPath = m_strPath;
    const std::wstring parentPath = top->GetParentPath();
    const GUID childId = top->GetFooter()->UniqueId;
    const FILETIME childTime = m_ftLastWrite;
    IEventMessage* activityLog = m_pActivityLog;
    Close();

    std::unique_ptr<CDiskMergeLock> lock;
    if (!CDiskMergeLock::HeldByThisThread(parentPath)) {
        const DWORD locked = CDiskMergeLock::Acquire(parentPath, &lock);
        if (locked != ERROR_SUCCESS && locked != ERROR_NOT_SUPPORTED) {
            MERGELOG(locked) << "CVHDImage::Merge: " << parentPath << " is being merged by another job. err[" << locked
                             << "]";
            m_ulErrorCode = locked;
            return FALSE;
        }
    }

    const INT r = MergewithParentVHD(childPath, callback, activityLog);
    m_ulErrorCode = static_cast<DWORD>(r);
    if (r != VHD_MERGE_DONE) {
        MERGELOG(m_ulErrorCode) << "MergewithParentVHD failed.";
        return FALSE;
    }
    m_ulErrorCode = 0;
    CallDebugHook(9);
    {
        std::unique_ptr<plat::IFile> file;
        plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
        mode.share = 0;
        DWORD rc = plat::Fs().Open(parentPath, mode, &file);
        if (rc != ERROR_SUCCESS) {
            MERGELOG(rc) << "CVHDImage::Merge: CreateFileW[" << parentPath << "] failed. err[" << rc << "]";
            return FALSE;
        }
        uint64_t length = 0;
        VHD_FOOTER footer;
        size_t got = 0;
        rc = file->GetSize(&length);
        if (rc == ERROR_SUCCESS && length < VHD_FOOTER_SIZE) rc = ERROR_HANDLE_EOF;
        if (rc == ERROR_SUCCESS) rc = file->ReadAt(length - VHD_FOOTER_SIZE, &footer, sizeof(footer), &got);
        if (rc != ERROR_SUCCESS || got != sizeof(footer)) {
            MERGELOG(rc) << "CVHDImage::Merge: ReadFooter failed.";
            return FALSE;
        }
        SwapVHDFooter(&footer);
        footer.UniqueId = childId;
        footer.Checksum = VhdFooterChecksum(footer);
        SwapVHDFooter(&footer);
        rc = plat::WriteAll(*file, 0, &footer, sizeof(footer));
        if (rc != ERROR_SUCCESS) {
            MERGELOG(rc) << "CVHDImage::Merge: WriteFile[" << parentPath << "] failed. err[" << rc << "]";
            return FALSE;
        }
        CallDebugHook(10);
        rc = plat::WriteAll(*file, length - VHD_FOOTER_SIZE, &footer, sizeof(footer));
        if (rc == ERROR_SUCCESS) rc = file->Sync();
        if (rc != ERROR_SUCCESS) {
            MERGELOG(rc) << "CVHDImage::Merge: WriteFile[" << parentPath << "] at end failed. err[" << rc << "]";
            return FALSE;
        }
    }
    if (childTime.dwLowDateTime || childTime.dwHighDateTime) {
        // Only the file's time: the merged data stands either way.
        if (const DWORD timed = plat::Fs().SetTimes(parentPath, nullptr, &childTime))
            MERGELOG(timed) << "CVHDImage::Merge: SetFileTime[" << parentPath << "] failed. err[" << timed << "]";
    }
    CallDebugHook(11);
    // One rename replaces the child: its name is never missing, and the child
    // stays whole until the merged file takes its place. The child is held
    // open across the rename, so that the rename only swaps names; its blocks
    // are freed once the merged file is in place and durable, by a late close.
    std::unique_ptr<plat::IFile> replaced;
    plat::OpenMode readOnly = plat::OpenMode::Read();
    readOnly.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if (plat::Fs().Open(childPath, readOnly, &replaced) != ERROR_SUCCESS) replaced.reset();
    DWORD rc = plat::Fs().Rename(parentPath, childPath, true);
    if (rc == ERROR_SUCCESS) rc = plat::Fs().SyncDirectory(WithoutSeparator(GetFolderOfPath(childPath)));
    if (rc == ERROR_SUCCESS) rc = plat::Fs().SyncDirectory(WithoutSeparator(GetFolderOfPath(parentPath)));
    if (rc != ERROR_SUCCESS) {
        MERGELOG(rc) << "CVHDImage::Merge: MoveFileW[" << parentPath << ", " << childPath << "] failed. err[" << rc
                     << "]";
        return FALSE;
    }
    plat::CloseLater(std::move(replaced));
    MERGELOG(0) << "Moved file " << parentPath << " to " << childPath;
    return TRUE;
}
