// Merging the newest image of a two-image chain into its parent, in place.
//
// Every block the child stores is copied into the parent (as its stored
// record in raw mode, else decoded and written again), the parent takes the
// child's identifier, and the parent's files then take the child's names.
//
// Crash safety. The parent is written through its merge copy of the index
// (".mrg"); an interrupted merge is taken up by opening the parent again for
// merge writing, which finds the copy and appends past everything the first
// run may have written. The copy on disk may lag behind what the first run did
// (the index window is written back only when it moves or at close), so it may
// still name slots that the first run had already freed and filed as holes:
// a resumed merge therefore starts the hole file anew instead of trusting it.
// Before the parent takes the child's names, the merge copy and the hole file
// are made durable, and the child's hole and progress files, which describe
// the old child, are removed; the parent then replaces the child's image in
// one rename, so that at no moment the child's name is missing.
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "Errors.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/DebugHooks.h"
#include "Image/DynamicVHD2.h"
#include "Image/HoleStackFile.h"
#include "Image/ScanProgress.h"
#include "Image/Vhd2Merge.h"
#include "Log/LogStream.h"

namespace {

const char kFn[] = "CDynamicVHD2::Merge";
constexpr DWORD kMoveTries = 5;
constexpr DWORD kMoveWaitMs = 1000;
// Block sizes a merge accepts: whole sectors, at most 16 MiB.
constexpr DWORD kMaxBlockSize = 16u << 20;

bool StopRequested(IVHDMergeCallback* callback) {
    if (!callback || !callback->QueryStop()) return false;
    CLogStream(kFn, __LINE__, 0, kLogInfo) << "Merge operation is stopped by caller.";
    return true;
}

// Makes a file's data durable. 0 or the code.
DWORD SyncFile(const std::wstring& path) {
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, mode, &file);
    if (rc == ERROR_SUCCESS) rc = file->Sync();
    return rc;
}

// A merge that did not finish has stored the partly merged table in the
// parent (closing it for merge writing does) and rewritten its header; the
// parent's own index file still holds the table from before, which no longer
// matches the records it names. Dropping it makes the next open rebuild it
// from the stored table, so the parent reads as one sound image. The merge
// copy (mergeCopy, "<index>.mrg") stays for a rerun.
void DropParentOwnIndex(const std::wstring& mergeCopy) {
    const std::wstring suffix = VHD2_MERGE_COPY_SUFFIX;
    if (mergeCopy.size() <= suffix.size() ||
        mergeCopy.compare(mergeCopy.size() - suffix.size(), suffix.size(), suffix) != 0)
        return;
    const std::wstring ownIndex = mergeCopy.substr(0, mergeCopy.size() - suffix.size());
    const DWORD del = BLIHelper::SafeDeleteFile(ownIndex, 1, 0);
    if (del) CLogStream(kFn, __LINE__, del, kLogInfo) << "Delete file " << ownIndex << " failed, Error code:" << del;
}

}  // namespace

DWORD CDynamicVHD2::Merge(ULONGLONG /*ullUnused*/, IVHDMergeCallback* pCallback) {
    try {
        if (m_vtDiskList.size() < 2) {
            CLogStream(kFn, __LINE__, 0, kLogInfo)
                << "error size of m_vtDiskList" << static_cast<ULONGLONG>(m_vtDiskList.size());
            return VHD2_ERR_UNIQUE_ID;
        }
        if (const DWORD rc = StoreStagedBlocks()) return rc;
        const std::wstring childPath = m_vtDiskList[0].strImagePath;
        const std::wstring parentPath = m_vtDiskList[1].strImagePath;
        const DWORD formatLevel = m_vtDiskList[1].hdr.FormatLevel();
        Close();

        auto vhdWrite = std::make_unique<CDynamicVHD2>();
        auto vhdRead = std::make_unique<CDynamicVHD2>();
        for (CDynamicVHD2* image : {vhdWrite.get(), vhdRead.get()}) {
            image->SetCacheBypass(1);
            image->SetRawAccess(m_bRawAccess);
            image->SetEventMessage(m_pEventMessage);
            // Without the pass phrase a merge that decodes blocks could not
            // read an encrypted chain.
            image->SetVHDEncInfo(&m_stEncInfo);
        }
        // The child is only read: closing it must never store its table again.
        vhdRead->SetUpdateOnClose(0);
        // The parent's own records stay untouched, so that its undo point
        // (taken by the caller) restores its recovery point whole.
        vhdWrite->SetKeepCommitted(1);
        VHD2_CREATE_PARAMS params{};

        DWORD rc = vhdWrite->CreateEx(
            parentPath.c_str(), VHD2_MODE_OPEN | VHD2_FLAG_MERGE_WRITE | VHD2_FLAG_MERGE_TARGET, &params, nullptr, 0);
        if (rc) {
            CLogStream(kFn, __LINE__, rc, kLogInfo).Located() << ": vhdWrite.Create[" << parentPath << "] failed";
            vhdWrite->Close();
            return rc;
        }
        rc = vhdRead->CreateEx(childPath.c_str(), VHD2_MODE_OPEN | VHD2_FLAG_MERGE_TARGET, &params, nullptr, 0);
        if (rc) {
            CLogStream(kFn, __LINE__, rc, kLogInfo).Located() << ": vhdRead.Create[" << childPath << "] failed";
            vhdRead->Close();
            // The parent is opened for merge writing already: release it, so
            // that its stored table (cut off by that open) is written back and
            // its files are not held open.
            const std::wstring mergeCopy =
                vhdWrite->DiskList().empty() ? std::wstring() : vhdWrite->DiskList()[0].strIndexPath;
            const DWORD closeRc = vhdWrite->Close();
            if (closeRc)
                CLogStream(kFn, __LINE__, closeRc, kLogInfo)
                    << "Close parent disk " << parentPath << "failed, Error code:" << closeRc;
            else
                DropParentOwnIndex(mergeCopy);
            return rc;
        }
        return vhdWrite->MergeInto(*vhdRead, childPath, parentPath, formatLevel, pCallback);
    } catch (const std::bad_alloc&) {
        CLogStream(kFn, __LINE__, ERROR_NOT_ENOUGH_MEMORY, kLogInfo) << "Merge ran out of memory.";
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD CDynamicVHD2::MergeInto(CDynamicVHD2& vhdRead, const std::wstring& childPath, const std::wstring& parentPath,
                              DWORD formatLevel, IVHDMergeCallback* pCallback) {
    CDynamicVHD2& vhdWrite = *this;
    DWORD rc = 0;
    bool loopEntered = false;
    std::unique_ptr<BYTE[]> buffer;
    TStackFile<_Hole> holes;
    bool haveHoles = false;
    ULONGLONG progressValue = SCAN_PROGRESS_NONE;
    DWORD blockSize = 0;

    // ---- Checks before the loop ----------------------------------------------------------
    if (vhdRead.m_vtDiskList.size() != 2) {
        CLogStream(kFn, __LINE__, 0, kLogInfo).Located()
            << ": vhdRead.m_vtDiskList.size()[" << static_cast<ULONGLONG>(vhdRead.m_vtDiskList.size())
            << "] != 2, disk name: "
            << (vhdRead.m_vtDiskList.empty() ? childPath : vhdRead.m_vtDiskList[0].strImagePath);
        rc = VHD2_ERR_UNIQUE_ID;
    } else if (vhdWrite.m_vtDiskList.size() != 1) {
        CLogStream(kFn, __LINE__, 0, kLogInfo).Located()
            << ": vhdWrite.m_vtDiskList.size()[" << static_cast<ULONGLONG>(vhdWrite.m_vtDiskList.size())
            << "] != 1, disk name: "
            << (vhdWrite.m_vtDiskList.empty() ? parentPath : vhdWrite.m_vtDiskList[0].strImagePath);
        rc = VHD2_ERR_OPEN;
    } else if (!vhdRead.m_vtDiskList[0].hIndexFile) {
        CLogStream(kFn, __LINE__, 0, kLogInfo).Located()
            << ": vhdRead.m_vtDiskList[0].hIndexFile == INVALID_HANDLE_VALUE";
        rc = VHD2_ERR_GENERIC;
    }
    if (rc == 0) {
        // Sizes from the headers decide the buffer and every block number:
        // both images must use the same block size, and every block of the
        // child must have an entry in the parent's table.
        blockSize = vhdRead.BlockSize();
        if (blockSize == 0 || blockSize % VHD2_SECTOR != 0 || blockSize > kMaxBlockSize ||
            blockSize != vhdWrite.BlockSize() || vhdRead.m_ulBlockCount > vhdWrite.m_ulBlockCount) {
            CLogStream(kFn, __LINE__, 0, kLogInfo).Located()
                << ": child and parent do not match, block size " << blockSize << "|" << vhdWrite.BlockSize()
                << ", blocks " << vhdRead.m_ulBlockCount << "|" << vhdWrite.m_ulBlockCount;
            rc = VHD2_ERR_UNIQUE_ID;
        }
    }
    if (rc == 0) {
        buffer.reset(new (std::nothrow) BYTE[blockSize]);
        if (!buffer) {
            CLogStream(kFn, __LINE__, 0, kLogInfo) << "Allocal buffer[" << blockSize << "] failed.";
            rc = VHD2_ERR_GENERIC;
        }
    }
    if (rc == 0) {
        const std::wstring progressPath = parentPath + VHD2_PROGRESS_SUFFIX;
        rc = ReadScanProgressFile(progressPath, &progressValue);
        if (rc) CLogStream(kFn, __LINE__, rc, kLogInfo) << "Can't read file:" << progressPath;
    }
    if (rc == 0) {
        const std::wstring holesPath = parentPath + VHD2_HOLES_SUFFIX;
        bool useHoleFile = formatLevel >= VHD2_FORMAT_LEVEL;
        if (!useHoleFile) {
            plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
            mode.share = FILE_SHARE_READ;
            std::unique_ptr<plat::IFile> probe;
            const DWORD open = plat::Fs().Open(holesPath, mode, &probe);
            if (open != ERROR_SUCCESS)
                CLogStream(kFn, __LINE__, open, kLogInfo) << "Open file " << holesPath << "failed, Error code:" << open;
            else
                useHoleFile = true;
        }
        if (useHoleFile) {
            // A resumed merge cannot trust the hole file (see the top of this file).
            const DWORD mode = vhdWrite.IsMergeResume() ? 1 : 0;
            if (!holes.Create(holesPath, blockSize / VHD2_SECTOR + 1, mode)) {
                rc = GetLastError();
                if (rc == 0) rc = VHD2_ERR_GENERIC;
                CLogStream(kFn, __LINE__, rc, kLogInfo)
                    << "Create Hole file " << holesPath << " failed, Error code:" << rc;
            } else {
                haveHoles = true;
            }
        }
    }

    // ---- The block loop ----------------------------------------------------------------------
    if (rc == 0) {
        loopEntered = true;
        VHD2_DISK_ENTRY& child = vhdRead.m_vtDiskList[0];
        const DWORD count = vhdRead.m_ulBlockCount;
        VHD2_MERGE_PROGRESS progress{};
        if (pCallback) {
            progress.dwStage = VHD2_MERGE_STAGE_START;
            progress.ullTotalBytes = static_cast<ULONGLONG>(count) * VHD2_MERGE_STEP_BYTES;
            pCallback->ReportProgress(&progress);
        }
        ULONGLONG lastPercent = ~0ull;
        for (DWORD i = 0; i < count; ++i) {
            if (StopRequested(pCallback)) {
                rc = VHD2_MERGE_STOPPED;
                break;
            }
            const ULONGLONG offset = static_cast<ULONGLONG>(i) * blockSize;
            rc = vhdRead.Seek(static_cast<LONGLONG>(offset), nullptr, 0);
            if (rc) {
                CLogStream(kFn, __LINE__, rc, kLogInfo)
                    << "Seek to [" << offset << "] failed on file " << childPath << "Error code:" << rc;
                break;
            }
            SIBAT_ENTRY entry = SIBAT_UNWRITTEN;
            rc = child.hIndexFile->GetEntry(i, &entry);
            if (rc) {
                CLogStream(kFn, __LINE__, rc, kLogInfo) << "Read SIBAT at " << i << " failed, Error code:" << rc;
                break;
            }
            if (StopRequested(pCallback)) {
                rc = VHD2_MERGE_STOPPED;
                break;
            }
            if (entry.dwIndex == 0 && entry.ullSector != VHD2_UNUSED_SECTOR) {
                if (m_bRawAccess) {
                    BYTE* record = nullptr;
                    const DWORD status = vhdRead.RawBlockRead(&record, i, blockSize, entry);
                    if (status == VHD2_ERR_DECODE || status == VHD2_ERR_CHECKSUM) {
                        // Skipping the block would leave the parent's older
                        // copy (or none) in the merged image while the child,
                        // the only sound copy of the rest, is deleted: the
                        // merge fails instead and keeps the child.
                        CLogStream(kFn, __LINE__, status, kLogInfo)
                            << "Warning! Found corrupted block, please run a verify "
                               "backup to recover this corrupted block!";
                        BLIHelper::SetCorruptedSessionNumber(childPath);
                        rc = status;
                        break;
                    }
                    if (status != 0 && status != 3 && status != 4) {
                        CLogStream(kFn, __LINE__, status, kLogInfo)
                            << "Read raw data from child disk " << childPath << " failed, Error code:" << status;
                        rc = status;
                        break;
                    }
                    if (StopRequested(pCallback)) {
                        rc = VHD2_MERGE_STOPPED;
                        break;
                    }
                    if (status == 0) {
                        rc = vhdWrite.MergeWrite(record, i, blockSize, haveHoles ? &holes : nullptr, progressValue);
                        if (rc) {
                            CLogStream(kFn, __LINE__, rc, kLogInfo)
                                << "Write raw data to parent disk " << parentPath << " failed, Error code:" << rc;
                            break;
                        }
                    }
                } else {
                    DWORD got = 0;
                    rc = vhdRead.Read(buffer.get(), blockSize, &got);
                    if (rc) break;
                    if (StopRequested(pCallback)) {
                        rc = VHD2_MERGE_STOPPED;
                        break;
                    }
                    rc = vhdWrite.Seek(static_cast<LONGLONG>(offset), nullptr, 0);
                    if (rc) break;
                    if (StopRequested(pCallback)) {
                        rc = VHD2_MERGE_STOPPED;
                        break;
                    }
                    // The whole block: Read zero-fills what lies beyond the
                    // disk's end, and Write drops it again.
                    DWORD written = 0;
                    rc = vhdWrite.Write(buffer.get(), blockSize, &written);
                    if (rc) break;
                }
            }
            if (pCallback) {
                progress.dwStage = VHD2_MERGE_STAGE_BLOCK;
                progress.ullDoneBytes += VHD2_MERGE_STEP_BYTES;
                progress.ullStepBytes = VHD2_MERGE_STEP_BYTES;
                pCallback->ReportProgress(&progress);
            }
            const ULONGLONG percent = static_cast<ULONGLONG>(i) * 100 / count;
            if (percent % 5 == 0) {
                if (percent != lastPercent) {
                    CLogStream(kFn, __LINE__, 0, kLogInfo).Located() << ": merge finished, " << percent << "%";
                    lastPercent = percent;
                }
                CallDebugHook(1);
            }
            if (i % 100 == 0) {
                std::printf("Finished: %0.2f%%    \r", static_cast<double>(i) * 100.0 / count);
                std::fflush(stdout);
            }
        }
    }

    // ---- Ending ------------------------------------------------------------------------------
    std::wstring childIndex, parentIndex;
    if (!vhdWrite.m_vtDiskList.empty()) parentIndex = vhdWrite.m_vtDiskList[0].strIndexPath;
    if (loopEntered) {
        if (haveHoles) {
            // The slots the merge left behind become holes only now: no block
            // of this merge was written over the parent's own records.
            PushKeptSlots(&holes);
            CompactHoleFile(&holes);
        }
        if (rc == 0) {
            std::printf("Finished: 100%%    \r");
            std::fflush(stdout);
            CLogStream(kFn, __LINE__, 0, kLogInfo).Located() << ": merge finished, 100% ";
            vhdWrite.m_vtDiskList[0].hdr.SetUniqueID(vhdRead.m_vtDiskList[0].hdr.UniqueID());
        }
        vhdWrite.m_vtDiskList[0].ulFinalizeOnClose = 1;
        childIndex = vhdRead.m_vtDiskList[0].strIndexPath;
        parentIndex = vhdWrite.m_vtDiskList[0].strIndexPath;
    }
    const DWORD closeRead = vhdRead.Close();
    if (closeRead)
        CLogStream(kFn, __LINE__, closeRead, kLogInfo)
            << "Close child disk " << childPath << "failed, Error code:" << closeRead;
    const DWORD closeWrite = vhdWrite.Close();
    if (closeWrite)
        CLogStream(kFn, __LINE__, closeWrite, kLogInfo)
            << "Close parent disk " << parentPath << "failed, Error code:" << closeWrite;
    if (rc != 0 && closeWrite == 0) DropParentOwnIndex(parentIndex);
    bool holeCloseFailed = false;
    if (holes.IsOpen() && !holes.Close()) {
        holeCloseFailed = true;
        CLogStream(kFn, __LINE__, 2, kLogInfo) << "Close hole file "
                                               << " failed, Error code:" << 2;
    }
    CallDebugHook(2);

    // One code: the failing step's, else the first failed close's.
    if (rc == 0) rc = closeRead;
    if (rc == 0) rc = closeWrite;
    if (rc == 0 && holeCloseFailed) rc = 2;
    if (rc) return rc;

    // ---- Moving the merged image into place -----------------------------------------------------
    // The merged table must be on the disk before it takes the child's index name.
    rc = SyncFile(parentIndex);
    if (rc) {
        CLogStream(kFn, __LINE__, rc, kLogInfo) << "Flush file " << parentIndex << " failed, Error code:" << rc;
        return rc;
    }
    rc = BLIHelper::SafeDeleteFile(childIndex, kMoveTries, kMoveWaitMs);
    if (rc) {
        CLogStream(kFn, __LINE__, rc, kLogInfo) << "Delete file " << childIndex << " failed, Error code:" << rc;
        return rc;
    }
    // The child's hole and progress files describe the old child's slots:
    // left beside the merged image they would hand out slots that are in use.
    for (const std::wstring& stale :
         {childPath + VHD2_HOLES_SUFFIX, childPath + VHD2_HOLES_SUFFIX + L".bak", childPath + VHD2_PROGRESS_SUFFIX}) {
        rc = BLIHelper::SafeDeleteFile(stale, kMoveTries, kMoveWaitMs);
        if (rc) {
            CLogStream(kFn, __LINE__, rc, kLogInfo) << "Delete file " << stale << " failed, Error code:" << rc;
            return rc;
        }
    }
    // One rename replaces the child's image: its name never goes missing.
    rc = plat::Fs().Rename(parentPath, childPath, true);
    if (rc == ERROR_SUCCESS) {
        rc = plat::Fs().SyncDirectory(plat::ParentPath(childPath));
        if (rc == ERROR_SUCCESS) rc = plat::Fs().SyncDirectory(plat::ParentPath(parentPath));
    }
    if (rc) {
        CLogStream(kFn, __LINE__, rc, kLogInfo)
            << "Move vhd file " << parentPath << " to " << childPath << " failed, Error code:" << rc;
        return rc;
    }
    CLogStream(kFn, __LINE__, 0, kLogInfo) << "Moved vhd file " << parentPath << " to " << childPath;
    CallDebugHook(3);

    const DWORD moveIndex = BLIHelper::SafeMoveFile(parentIndex, childIndex, nullptr, kMoveTries, kMoveWaitMs);
    if (moveIndex)
        CLogStream(kFn, __LINE__, moveIndex, kLogInfo)
            << "Move idx file " << parentIndex << " to " << childIndex << " failed, Error code:" << moveIndex;
    else
        CLogStream(kFn, __LINE__, 0, kLogInfo) << "Moved idx file " << parentIndex << " to " << childIndex;
    CallDebugHook(4);

    const std::wstring movedHoles = parentPath + VHD2_HOLES_SUFFIX;
    DWORD step = BLIHelper::SafeMoveFile(movedHoles, childPath + VHD2_HOLES_SUFFIX, nullptr, kMoveTries, kMoveWaitMs);
    if (step && step != ERROR_FILE_NOT_FOUND)
        CLogStream(kFn, __LINE__, step, kLogInfo) << "Move holes file from " << movedHoles << " to " << childPath
                                                  << VHD2_HOLES_SUFFIX << " failed, Error code:" << step;
    const std::wstring movedProgress = parentPath + VHD2_PROGRESS_SUFFIX;
    step = BLIHelper::SafeMoveFile(movedProgress, childPath + VHD2_PROGRESS_SUFFIX, nullptr, kMoveTries, kMoveWaitMs);
    if (step && step != ERROR_FILE_NOT_FOUND)
        CLogStream(kFn, __LINE__, step, kLogInfo) << "Move prg file from " << movedProgress << " to " << childPath
                                                  << VHD2_PROGRESS_SUFFIX << " failed, Error code:" << step;
    return moveIndex;
}
