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
// Speed. The child's blocks are read ahead on a thread of their own while the
// parent is written, a few blocks at most: reads only, so the parent's writes,
// their order and the flushes at its close stay as they are.
//
// Exclusion. The merge holds the parent's merge lock (CDiskMergeLock) for its
// whole run, taking it itself when its caller did not: no other open rolls
// the parent back meanwhile, and no second merge writes into it.
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "Errors.h"
#include "LateClose.h"
#include "Files.h"
#include "FileIo/AlignedBuffer.h"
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

// Reads the child's blocks named by `blocks`, in that order, on a thread of
// its own into a few buffers that the caller takes in turn (Next, Done). The
// child's disk is used only by that thread until the reader ends. After a
// failed read nothing more is read; the failure comes out of Next in order.
class CChildReadAhead {
public:
    static constexpr size_t kBuffers = 4;

    CChildReadAhead(CDiffVHD* child, std::vector<DWORD> blocks, DWORD blockSize)
        : m_child(child), m_blocks(std::move(blocks)), m_blockSize(blockSize) {}
    ~CChildReadAhead() { Stop(); }
    CChildReadAhead(const CChildReadAhead&) = delete;
    CChildReadAhead& operator=(const CChildReadAhead&) = delete;

    // False when the buffers cannot be had.
    bool Allocate() {
        for (Slot& slot : m_slots) {
            if (!slot.buffer.Allocate(m_blockSize)) return false;
        }
        return true;
    }
    // Starts the reads; false when the thread cannot be started.
    bool Start() {
        try {
            m_thread = std::thread(&CChildReadAhead::Run, this);
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    // The next block of the list, once read: its bytes and count, or the
    // step that failed (1 seek, 2 read) with the child's error code.
    struct Block {
        const BYTE* data = nullptr;
        DWORD got = 0;
        int failedStep = 0;
        DWORD error = 0;
    };
    Block Next() {
        std::unique_lock<std::mutex> guard(m_lock);
        Slot& slot = m_slots[m_taken % kBuffers];
        m_changed.wait(guard, [&] { return m_read > m_taken; });
        return Block{slot.buffer.Data(), slot.got, slot.failedStep, slot.error};
    }
    // The block Next gave is written: its buffer may be read into again.
    void Done() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_taken;
        }
        m_changed.notify_all();
    }
    // Ends the reads (those under way finish first).
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    struct Slot {
        CAlignedBuffer buffer;
        DWORD got = 0;
        int failedStep = 0;
        DWORD error = 0;
    };

    void Run() {
        for (size_t k = 0; k < m_blocks.size(); ++k) {
            Slot& slot = m_slots[k % kBuffers];
            {
                std::unique_lock<std::mutex> guard(m_lock);
                m_changed.wait(guard, [&] { return m_stopping || k - m_taken < kBuffers; });
                if (m_stopping) return;
            }
            const ULONGLONG offset = static_cast<ULONGLONG>(m_blocks[k]) * m_blockSize;
            ULONGLONG at = 0;
            slot.got = 0;
            slot.failedStep = 0;
            slot.error = 0;
            if (m_child->Seek(static_cast<LONGLONG>(offset), &at, 0) != 0 || at != offset) {
                slot.failedStep = 1;
            } else if (m_child->Read(slot.buffer.Data(), m_blockSize, &slot.got) != 0) {
                slot.failedStep = 2;
            }
            if (slot.failedStep) slot.error = m_child->GetLastErrorCode();
            {
                std::lock_guard<std::mutex> guard(m_lock);
                ++m_read;
            }
            m_changed.notify_all();
            if (slot.failedStep) return;
        }
    }

    CDiffVHD* m_child;
    const std::vector<DWORD> m_blocks;
    const DWORD m_blockSize;
    Slot m_slots[kBuffers];
    std::mutex m_lock;
    std::condition_variable m_changed;  // a block was read or given back, or the reads end
    size_t m_read = 0;                  // blocks read (or failed), in order
    size_t m_taken = 0;                 // blocks given back by the caller
    bool m_stopping = false;
    std::thread m_thread;
};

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
    // The blocks the child holds itself, in the order they are copied.
    std::vector<DWORD> held;
    for (DWORD i = 0; i < count; ++i) {
        const VHD_BLOCK_MAP_ENTRY* e = child.GetBlockMap().Entry(i);
        if (e && e->ulSector != VHD_BAT_UNUSED && e->pDisk == childTop) held.push_back(i);
    }
    CChildReadAhead reads(childTop, held, blockSize);
    if (blockSize == 0 || !reads.Allocate()) {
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

    if (!reads.Start()) {
        MERGELOG(ERROR_NOT_ENOUGH_MEMORY) << " : starting the child's reads failed.";
        return VHD_MERGE_FAILED;
    }
    INT result = VHD_MERGE_DONE;
    size_t next = 0;  // the next of the held blocks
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
        if (next < held.size() && held[next] == i) {
            const ULONGLONG offset = static_cast<ULONGLONG>(i) * blockSize;
            ULONGLONG at = 0;
            const CChildReadAhead::Block block = reads.Next();
            if (block.failedStep == 1) {
                MERGELOG(block.error) << "MergeToparentVHD[" << childPath << "]: cChild.Seek[" << offset << "] failed.";
                result = VHD_MERGE_FAILED;
                break;
            }
            if (block.failedStep) {
                MERGELOG(block.error) << "MergeToparentVHD[" << childPath << "]: cChild.Read[" << blockSize
                                      << "] failed.";
                result = VHD_MERGE_FAILED;
                break;
            }
            const DWORD got = block.got;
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
            if (got != 0 && (parentTop->Write(block.data, got, &written) != 0 || written != got)) {
                MERGELOG(parentTop->GetLastErrorCode())
                    << "MergeToparentVHD[" << childPath << "]: cParent.Write[" << got << "] failed.";
                result = VHD_MERGE_FAILED;
                break;
            }
            reads.Done();
            ++next;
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
    reads.Stop();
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
