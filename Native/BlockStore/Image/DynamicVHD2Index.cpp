// The index file of a native image at open: finding the image and its index
// after a merge moved them, checking an existing index file, rebuilding it
// from the table stored in the image, moving it into an index folder, the
// merge's own copy of it, and the header dump of a damaged chain.
//
// Names read from a merge's name mark are data from a file: a moved name is
// only a file name in the image's own folder, and a temporary index file must
// lie beside the temporary image it belongs to.
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "Compress/BlockCodec.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/StorePaths.h"
#include "Image/DynamicVHD2.h"
#include "Image/FileLock.h"
#include "Merge/MergeMarks.h"
#include "Log/LogStream.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr DWORD kOpenAttempts = 120;
constexpr DWORD kRetryWaitMs = 1000;
// The suffix of an index file being rebuilt; it takes the index's name only once complete.
const wchar_t* const kRebuildSuffix = L".new";

std::atomic<DWORD> g_retryWait{0};

DWORD RetryWait() {
    const DWORD w = g_retryWait.load();
    return w ? w : kRetryWaitMs;
}

bool FileExists(const std::wstring& path) {
    plat::FileInfo info;
    return plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS && !info.IsDirectory();
}

bool FolderExists(const std::wstring& path) {
    plat::FileInfo info;
    return plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS && info.IsDirectory();
}

// Bytes available to the caller on the folder of path, logged as the index
// preparation logs it. 0 or the query's error.
DWORD FreeSpaceOfFolder(const std::wstring& path, ULONGLONG* freeBytes) {
    std::wstring folder = GetFolderOfPath(path);
    if (folder.empty()) folder = L".";
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Folder name = " << folder;
    uint64_t available = 0;
    const DWORD rc = plat::Fs().GetDiskSpace(folder, &available, nullptr);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "GetDiskFreeSpaceEx Failed, Error Number = " << rc;
        return rc;
    }
    *freeBytes = available;
    return 0;
}

// 0 when more than need bytes are free beside path (logged); 0xF0000009 when
// not; else the query's error.
DWORD CheckRoomForIndex(const std::wstring& path, ULONGLONG need) {
    ULONGLONG available = 0;
    const DWORD rc = FreeSpaceOfFolder(path, &available);
    if (rc) return rc;
    if (available <= need) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "There is no enough free space to preform split index file, current free space [" << available
            << "], required space [" << need << "]";
        return VHD2_ERR_NO_SPACE;
    }
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
        << "Disk free space [" << available << "] is enough for index file [" << need << "]";
    return 0;
}

// The chunks of the table stored at the data end, walked by their headers
// only: the table must end within BATStoredSize bytes and hold no more chunks
// than BATSize needs, so that expanding it can never write more than the
// table (a damaged or forged header cannot make it fill the volume).
DWORD CheckStoredTableBounds(HQXFILE image, const VHD2_HEADER& h) {
    constexpr DWORD kChunk = 2097152;
    const ULONGLONG maxChunks = (h.BATSize() + kChunk - 1) / kChunk;
    const ULONGLONG start = h.BATOffset();
    const ULONGLONG end = start + h.BATStoredSize();
    ULONGLONG pos = start;
    for (ULONGLONG chunks = 0;; ++chunks) {
        BYTE header[12];
        DWORD got = 0;
        if (pos + sizeof(header) > end || !QxSeekFile(image, static_cast<LONGLONG>(pos), nullptr, FILE_BEGIN) ||
            !QxReadFile(image, header, sizeof(header), &got) || got != sizeof(header))
            return ERROR_INVALID_DATA;
        DWORD length, flags;
        std::memcpy(&length, header + 4, 4);
        std::memcpy(&flags, header + 8, 4);
        if (std::memcmp(header, "CMPR", 4) != 0) return ERROR_INVALID_DATA;
        if (length == 0 && flags == 0) return 0;
        if (chunks >= maxChunks || length > kChunk) return ERROR_INVALID_DATA;
        pos += sizeof(header) + length;
    }
}

}  // namespace

void CDynamicVHD2::SetIndexRetryWaitForTesting(DWORD milliseconds) { g_retryWait.store(milliseconds); }

// ---- Finding the image ------------------------------------------------------------------

void CDynamicVHD2::GetVhdFileTempName(const std::wstring& strPath, std::wstring& strImageName,
                                      std::wstring& strIndexName) {
    strIndexName.clear();
    if (FileExists(strPath)) {
        strImageName = strPath;
        return;
    }
    std::wstring tempImage, moved, tempIndex;
    const DWORD rc = CVhdNameMark::GetName(strPath, tempImage, moved, tempIndex);
    if (rc != 0 && rc != ERROR_FILE_NOT_FOUND)
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Read content from vhd mark file failed for " << strPath << ", Error code:" << rc;

    // The moved name counts only as a file name in the image's own folder.
    const std::wstring movedName = GetFileNameOfPath(moved);
    if (plat::IsSingleComponent(movedName)) {
        const std::wstring beside = GetFolderOfPath(strPath) + movedName;
        if (FileExists(beside)) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Found " << beside << " for " << strPath;
            strImageName = beside;
            return;
        }
    }
    // The temporary index lies beside the temporary image, or is not used.
    if (!tempIndex.empty() && (!plat::IsSingleComponent(GetFileNameOfPath(tempIndex)) ||
                               !plat::EqualsNoCase(GetFolderOfPath(tempIndex), GetFolderOfPath(tempImage)))) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "The temporary index " << tempIndex << " does not lie beside " << tempImage << ", not used.";
        tempIndex.clear();
    }
    if (!tempImage.empty() && !plat::IsSingleComponent(GetFileNameOfPath(tempImage))) tempImage.clear();
    if (!tempImage.empty() && FileExists(tempImage)) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Found " << tempImage << " (index " << tempIndex << ") for " << strPath;
        strImageName = tempImage;
        strIndexName = tempIndex;
        return;
    }
    if (tempImage.empty()) return;

    // The temporary files may have been made under an older destination root
    // of the same chain: look for their session folder on every destination.
    const std::wstring root = GetUpperFolder(GetFolderOfPath(strPath));
    std::vector<std::wstring> destinations;
    const DWORD dest = root.empty() ? ERROR_PATH_NOT_FOUND : BLIHelper::GetAllBackupDestinations(root, destinations);
    if (dest != 0) {
        CLogStream(__FUNCTION__, __LINE__, dest, kLogInfo)
            << "GetAllBackupDestinations failed from " << root << ", Error code:" << dest;
        return;
    }
    const std::wstring tempFolder = WithoutSeparator(GetFolderOfPath(tempImage));
    const std::wstring tempRoot = GetUpperFolder(tempFolder);
    if (tempRoot.empty() || tempFolder.size() <= tempRoot.size()) return;
    const std::wstring relative = tempFolder.substr(tempRoot.size());
    if (!plat::IsContainedRelativePath(relative)) return;
    for (const std::wstring& d : destinations) {
        const std::wstring base = WithBackslash(d);
        if (!FolderExists(base + relative)) continue;
        strImageName = base + tempImage.substr(tempRoot.size());
        if (!tempIndex.empty()) strIndexName = base + tempIndex.substr(tempRoot.size());
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Found " << strImageName << " (index " << strIndexName << ") for " << strPath;
        return;
    }
}

// ---- Checking and rebuilding the index file --------------------------------------------------

DWORD CDynamicVHD2::VerifyIdxIntegrity(VHD2_DISK_ENTRY& entry, DWORD& dwValid) {
    dwValid = 0;
    const std::wstring& name = entry.strIndexPath;
    LONGLONG size = 0;
    {
        CQxFile file(QxOpenFile(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | QX_FLAG_NO_EMULATION));
        if (!file.IsValid()) {
            const DWORD rc = Vhd2LastCode();
            file.Release();
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Open index file " << name << " failed, Error code:" << rc;
            return rc;
        }
        if (!QxGetFileLength(file.Get(), &size)) {
            const DWORD rc = Vhd2LastCode();
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Get index size for file " << name << " failed, Error code:" << rc;
            return rc;
        }
    }
    const ULONGLONG need = entry.hdr.BATSize();
    if (static_cast<ULONGLONG>(size) < need) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Index file size is invalid value [" << size << "], [" << need << "]";
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Delete the index file " << name;
        const DWORD rc = BLIHelper::SafeDeleteFile(name, 3, RetryWait());
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Delete the damaged idx " << name << " faild, Error code:" << rc;
            return rc;
        }
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Deleted the damaged idx " << name;
        return 0;
    }
    dwValid = 1;
    return 0;
}

DWORD CDynamicVHD2::UncompressSIBATIdxFile(VHD2_DISK_ENTRY& entry) {
    const ULONGLONG started = GetTickCount64();
    const std::wstring& name = entry.strIndexPath;
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Begin to uncompress index file";

    CFileLock lock(name);
    if (!lock.IsUsable()) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Lock file " << name << " un-accessible or locked";
        return ERROR_ACCESS_DENIED;
    }
    const ULONGLONG tableBytes = entry.hdr.BATSize();
    DWORD rc = CheckRoomForIndex(name, tableBytes);
    if (rc) return rc;

    // The stored table must be in bounds before a byte of it is expanded.
    if (entry.hdr.BATStoredSize() == 0 || CheckStoredTableBounds(entry.hFile, entry.hdr) != 0) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Uncompress index failed, err code = " << static_cast<DWORD>(ERROR_INVALID_DATA)
            << ", the stored table of " << entry.strImagePath << " is not valid.";
        return ERROR_INVALID_DATA;
    }
    if (!QxSeekFile(entry.hFile, static_cast<LONGLONG>(entry.hdr.BATOffset()), nullptr, FILE_BEGIN)) {
        rc = Vhd2LastCode();
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "SetFilePointerEx to hdr.BATOffset failed, Error = " << rc;
        return rc;
    }

    // Rebuilt under another name and renamed when complete and durable, so the
    // index name never shows a partial table to another process or after a crash.
    const std::wstring building = name + kRebuildSuffix;
    CQxFile target(QxOpenFile(building, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | QX_FLAG_NO_EMULATION));
    if (!target.IsValid()) {
        rc = Vhd2LastCode();
        target.Release();
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Create index file [" << name << "] failed, Error = " << rc;
        ReportIoFailure(rc, name);
        return rc;
    }
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Create index file [" << name << "] succeed";

    uint64_t written = 0;
    const int expanded = CMPR::UncompressTo(entry.strImagePath.c_str(), entry.hFile, target.Get(), &written, FALSE);
    if (expanded == 0 && written == tableBytes && !QxFlushFile(target.Get())) rc = Vhd2LastCode();
    target.Close();
    if (expanded != 0 || rc != 0) {
        const DWORD code = expanded != 0 ? static_cast<DWORD>(expanded) : rc;
        CLogStream(__FUNCTION__, __LINE__, code, kLogInfo) << "Uncompress index failed, err code = " << code;
        (void)plat::Fs().Delete(building);  // best effort: the failure above is what is reported
        return code;
    }
    if (written != tableBytes) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Uncompress file [" << name << "] size is not equal, [" << written << "], [" << tableBytes << "]";
        (void)plat::Fs().Delete(building);  // best effort: the failure above is what is reported
        return VHD2_ERR_GENERIC;
    }
    rc = plat::Fs().Rename(building, name, true);
    if (rc == ERROR_SUCCESS) rc = plat::Fs().SyncDirectory(plat::ParentPath(name));
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Rename " << building << " to " << name << " failed, Error code:" << rc;
        (void)plat::Fs().Delete(building);  // best effort: the failure above is what is reported
        return rc;
    }
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
        << "End to uncompress index file, time cost = [" << (GetTickCount64() - started) << " ms], from "
        << entry.strImagePath;
    return 0;
}

// ---- The merge's copy of the index ----------------------------------------------------------

DWORD CDynamicVHD2::CopyIndexFile(VHD2_DISK_ENTRY& entry) {
    const std::wstring source = entry.strIndexPath;
    const std::wstring copy = source + VHD2_MERGE_COPY_SUFFIX;
    if (IsMergeJobCrashFlagExist(entry.strImagePath)) {
        // Without a check point of the current form (none, or only the older
        // one-number mark) both stay all ones: the merge starts again.
        ULONGLONG merged = ~0ull, dataSize = ~0ull;
        DWORD rc = CVhdProcessCheckPoint::GetProcess(entry.strImagePath, merged, dataSize);
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << " Get previous process failed for " << entry.strImagePath << ", Error code:" << rc;
            return rc;
        }
        const bool oldForm = merged == ~0ull && dataSize == ~0ull;
        if (oldForm) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                << " The crash merge job with old vhd mark file format will start at begining position.";
            const std::wstring holes = entry.strImagePath + VHD2_HOLES_SUFFIX;
            for (const std::wstring& file : {holes, holes + L".bak"}) {
                rc = BLIHelper::SafeDeleteFile(file, 1, RetryWait());
                if (rc != 0) {
                    CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                        << " delete file " << file << " failed, Error code:" << rc;
                    return rc;
                }
            }
            merged = 0;
        } else {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                << " The disk has been merged [" << merged << "] blocks, the VHD data size [" << dataSize << "].";
            // Numbers from a file: they must describe this image before they move anything.
            LONGLONG length = 0;
            const bool lengthKnown = entry.hFile && QxGetFileLength(entry.hFile, &length);
            const bool sizeUsable =
                static_cast<LONGLONG>(dataSize) < 1 || (dataSize >= VHD2_HEADER_SIZE && dataSize % VHD2_SECTOR == 0 &&
                                                        (!lengthKnown || dataSize <= static_cast<ULONGLONG>(length)));
            if (merged > entry.hdr.BlockCount() || !sizeUsable) {
                CLogStream(__FUNCTION__, __LINE__, ERROR_INVALID_DATA, kLogInfo)
                    << " The merge check point of " << entry.strImagePath << " does not fit the image [" << merged
                    << ", " << dataSize << "].";
                return ERROR_INVALID_DATA;
            }
        }
        rc = BLIHelper::ResumeFile(copy, source, merged * SIBAT_ENTRY_SIZE);
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << " ResumeFile " << copy << " failed, Error code:" << rc;
            return rc;
        }
        entry.strIndexPath = copy;
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << " RollBack SIBAT idx " << copy << " succeeded.";
        if (static_cast<LONGLONG>(dataSize) < 1) {
            m_bMergeResume = 1;
        } else if (!m_vtDiskList.empty()) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                << " Reset the vhd data size from " << m_vtDiskList[0].hdr.BATOffset() << " to " << dataSize;
            m_vtDiskList[0].hdr.SetBATOffset(dataSize);
        }
    } else {
        // Copied under another name and renamed when complete: an existing copy
        // is taken up as the copy of an unfinished merge, so it must never be partial.
        const std::wstring building = copy + kRebuildSuffix;
        DWORD rc = plat::CopyWholeFile(source, building, false);
        if (rc == ERROR_SUCCESS) {
            rc = plat::Fs().Rename(building, copy, false);
            if (rc == ERROR_ALREADY_EXISTS) rc = ERROR_FILE_EXISTS;
            if (rc == ERROR_SUCCESS) rc = plat::Fs().SyncDirectory(plat::ParentPath(copy));
        }
        if (rc != ERROR_SUCCESS) plat::Fs().Delete(building);
        if (rc == ERROR_SUCCESS) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "copy index file [" << copy << "] succeeded.";
        } else if (rc == ERROR_FILE_EXISTS) {
            entry.strIndexPath = copy;
            m_bMergeResume = 1;
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "index file [" << copy << "] existed.";
        } else {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Copy index file from : " << source << " to " << copy << " failed, Error code: " << rc;
            return rc;
        }
    }

    {
        CQxFile probe(QxOpenFile(copy, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | QX_FLAG_NO_EMULATION));
        if (!probe.IsValid()) {
            const DWORD rc = Vhd2LastCode();
            probe.Release();
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Open indx file[" << copy << "] failed, Error code:" << rc;
            const DWORD del = plat::Fs().Delete(copy);
            if (del == ERROR_SUCCESS)
                CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Delete it";
            else
                CLogStream(__FUNCTION__, __LINE__, del, kLogInfo) << "Delete it failed, Error code:" << del;
            return rc;
        }
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Open index file[" << copy << "] succeeded.";
        entry.strIndexPath = copy;
    }
    DWORD rc = 0;
    for (DWORD attempt = 0; attempt < kOpenAttempts; ++attempt) {
        HQXFILE h = QxOpenFile(copy, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | QX_FLAG_NO_EMULATION);
        if (h != QX_INVALID_HANDLE) {
            QxCloseFile(h);
            return 0;
        }
        rc = Vhd2LastCode();
        if (rc == ERROR_SHARING_VIOLATION) {
            BLIHelper::DumpHandles(copy);
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Open " << copy << " failed, it is opened exclusively by other process, try " << attempt << " times";
            Sleep(RetryWait());
        }
    }
    return rc;
}

// ---- The index file at open -----------------------------------------------------------------

DWORD CDynamicVHD2::SplitSIBat(VHD2_DISK_ENTRY& entry, const wchar_t* pszIndexFolder, DWORD dwRoot, DWORD dwWindow) {
    const bool merge = (m_ulFlags & VHD2_FLAG_MERGE_WRITE) != 0;
    const bool resume = dwRoot && (m_ulFlags & VHD2_FLAG_MERGE_TARGET) && merge;
    const std::wstring folder = pszIndexFolder ? pszIndexFolder : L"";

    std::wstring folderIndex;
    if (!folder.empty())
        folderIndex = WithBackslash(folder) + GetFileNameOfPath(entry.strImagePath) + (dwRoot ? L"Full" : L"") +
                      VHD2_INDEX_SUFFIX;
    std::wstring defaultIndex = entry.strIndexPath;
    if (defaultIndex.empty()) {
        // A merge's temporary image ("..._tmp") keeps the index of its name
        // without "_tmp". The opener's stale-index check forms this name the
        // same way; the two must stay one rule.
        std::wstring image = entry.strImagePath;
        if (image.find(VHD2_TEMP_SUFFIX) != std::wstring::npos && image.size() >= 4) image.resize(image.size() - 4);
        defaultIndex = image + VHD2_INDEX_SUFFIX;
    }
    entry.strIndexPath = defaultIndex;

    bool unpack = !FileExists(defaultIndex);
    if (!unpack) {
        DWORD valid = 1;
        if (VerifyIdxIntegrity(entry, valid) != 0) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                << "Verify the integrity for idx " << defaultIndex << " failed.";
            valid = 1;
        }
        unpack = valid == 0;
    }

    bool unpacked = false;
    if (!unpack && !folder.empty()) {
        CFileLock lock(folderIndex);
        if (!lock.IsUsable()) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                << "Lock file " << folderIndex << " un-accessible or locked";
            return ERROR_ACCESS_DENIED;
        }
        DWORD rc = CheckRoomForIndex(folderIndex, entry.hdr.BATSize());
        if (rc) return rc;
        rc = BLIHelper::CopyAndDelete(defaultIndex, folderIndex);
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Copy idx file " << defaultIndex << " to " << folderIndex << " failed, Error code:" << rc;
            return rc;
        }
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Copy idx file " << defaultIndex << " to " << folderIndex << " succeeded.";
        entry.strIndexPath = folderIndex;
    } else if (unpack) {
        if (!folder.empty()) entry.strIndexPath = folderIndex;
        const DWORD rc = UncompressSIBATIdxFile(entry);
        if (rc != 0) return rc;
        unpacked = true;
    }

    if (resume) {
        const DWORD rc = CopyIndexFile(entry);
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "CopyOpenIndexFile " << entry.strIndexPath << " failed, Error code:" << rc;
            return rc;
        }
    }

    auto index = std::make_unique<CIndexFile>();
    DWORD rc = 0;
    for (DWORD attempt = 0; attempt < kOpenAttempts; ++attempt) {
        rc = index->Open(entry.strIndexPath, 0, merge ? INDEX_FLAG_WRITE : 0, merge || dwWindow);
        if (rc != ERROR_SHARING_VIOLATION) break;
        BLIHelper::DumpHandles(entry.strIndexPath);
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Open idx file " << entry.strIndexPath << " failed, it is opened exclusively by other process, try "
            << attempt << " times";
        if (attempt + 1 < kOpenAttempts) Sleep(RetryWait());
    }
    if (rc == 0) {
        entry.hIndexFile = index.release();
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Open idx " << entry.strIndexPath;
        return 0;
    }

    index.reset();
    entry.hIndexFile = nullptr;
    CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
        << "Allocate file buffer for SIBAT " << entry.strIndexPath << " failed, Error code :" << rc;
    const char* const caller = __FUNCTION__;  // in the lambda, __FUNCTION__ names operator()
    const auto remove = [caller](const std::wstring& path) {
        const DWORD del = BLIHelper::SafeDeleteFile(path, 1, 0);
        if (del != 0)
            CLogStream(caller, __LINE__, del, kLogInfo) << "Delete file " << path << " failed, Error code:" << del;
    };
    if (resume) remove(entry.strIndexPath);
    // A table unpacked here is only a copy of the stored one: it goes with the failure.
    if (unpacked) remove(folder.empty() ? defaultIndex : folderIndex);
    return rc;
}

// ---- Header dump of a damaged chain -----------------------------------------------------------

void CDynamicVHD2::DumpDisksHeader(const std::vector<VHD2_DISK_ENTRY>& list) {
    if (list.empty()) return;
    SYSTEMTIME t{};
    GetSystemTime(&t);
    std::wstring folder;
    if (GetInstallRoot(folder) == 0) {
        folder += L"Logs\\";
        (void)plat::CreateDirectoryTree(folder);  // a dump that cannot be written is only missed
    } else {
        folder.clear();
    }
    std::wstring name = plat::Format(L"%sHeaderDump-%04d%02d%02d-%02d%02d%02d-%03d", folder.c_str(), t.wYear, t.wMonth,
                                     t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    if (name.size() > 259) name.resize(259);
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    DWORD rc = plat::Fs().Open(name, mode, &file);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Create file [" << name << "] failed, Error code:" << rc;
        return;
    }
    size_t count = 0;
    for (const VHD2_DISK_ENTRY& e : list) {
        size_t done = 0;
        rc = file->WriteAt(static_cast<uint64_t>(count) * VHD2_HEADER_SIZE, e.hdr.bytes, VHD2_HEADER_SIZE, &done);
        if (rc != ERROR_SUCCESS) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Write header of [" << e.strImagePath << "] failed, Error code:" << rc;
            break;
        }
        if (done != VHD2_HEADER_SIZE) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Write header of [" << e.strImagePath << "] failed";
            break;
        }
        ++count;
    }
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
        << "Written " << count << "of" << list.size() << " header to dump file [" << name << "].";
}
