// Closing a native image: the last block, the file cache, and for every image
// whose table changed the stored table and the header.
//
// Order on the disk, each step durable before the next starts: the image's
// records; the index file (its window written back, its length set); the
// compressed table after the data end; the folder entries of the files; the
// header. Until the header is written the image's last close (or, for a new
// image, its all-zero header) is what a reader finds.
#include <algorithm>

#include "Compress/BlockCodec.h"
#include "Files.h"
#include "Image/DynamicVHD2.h"
#include "Log/LogStream.h"
#include "Time.h"

#define V2LOG(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogInfo)

namespace {

// Sets a file's length and makes it durable. 0 or the code of the failing call.
DWORD SetFileLengthDurable(const std::wstring& path, ULONGLONG length) {
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
    DWORD rc = plat::Fs().Open(path, mode, &file);
    if (rc != 0) return rc;
    uint64_t size = 0;
    rc = file->GetSize(&size);
    if (rc == 0 && size != length) rc = file->SetSize(length);
    if (rc == 0) rc = file->Sync();
    return rc;
}

}  // namespace

DWORD CDynamicVHD2::FinalizeEntry(VHD2_DISK_ENTRY& entry) {
    const std::wstring& imagePath = entry.strImagePath;
    const std::wstring& indexPath = entry.strIndexPath;
    DWORD rc = 0;
    // The records first: the index must never be durable ahead of the data it names.
    if (!QxFlushFile(entry.hFile)) {
        rc = Vhd2LastCode();
        V2LOG(rc) << "Flush file buffer failed for " << imagePath << ", Error code:" << rc;
        ReportIoFailure(rc, imagePath);
        return rc;
    }
    if (entry.hIndexFile) {
        // The table must be whole and durable in the index file before it is
        // compressed into the image.
        rc = entry.hIndexFile->Sync();
        const DWORD closed = entry.hIndexFile->Close();
        if (rc == 0) rc = closed;
        delete entry.hIndexFile;
        entry.hIndexFile = nullptr;
        if (rc != 0) {
            V2LOG(rc) << "Close index file " << indexPath << " failed, Error code:" << rc;
            ReportIoFailure(rc, indexPath);
            return rc;
        }
    }
    rc = SetFileLengthDurable(indexPath, m_ullTableBytes);
    if (rc != 0) {
        V2LOG(rc) << "Resize [" << indexPath << "] to [" << m_ullTableBytes << "] failed, Error code:" << rc;
        ReportIoFailure(rc, indexPath);
    }
    const ULONGLONG started = GetTickCount64();
    V2LOG(0) << "Begin to deal with pending index [" << indexPath << "]";

    CQxFile index(QxOpenFile(indexPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
    if (!index.IsValid()) {
        index.Release();
        rc = Vhd2LastCode();
        V2LOG(rc) << "Open index file " << indexPath << " failed, Error code:" << rc;
        return rc;
    }
    LONGLONG length = 0;
    if (!QxGetFileLength(index.Get(), &length)) {
        rc = Vhd2LastCode();
        V2LOG(rc) << "GetFileSizeEx Failed [" << indexPath << "], Error Number = " << rc;
        return rc;
    }
    if (static_cast<ULONGLONG>(length) < m_ullTableBytes) {
        V2LOG(0) << "Index file size is invalid value [" << length << "], [" << m_ullTableBytes << "]";
        return VHD2_ERR_GENERIC;
    }
    HQXFILE image = entry.hFile;
    if (!QxSeekFile(image, static_cast<LONGLONG>(entry.hdr.BATOffset()), nullptr, FILE_BEGIN)) {
        rc = Vhd2LastCode();
        V2LOG(rc) << "SetFilePointerEx Failed [" << imagePath << "], Error Number = " << rc;
        return rc;
    }
    if (QxRewindFile(index.Get()) < 0) {
        rc = Vhd2LastCode();
        V2LOG(rc) << "SetFilePointer Failed [" << indexPath << "], Error Number = " << rc;
        return rc;
    }
    uint64_t stored = 0;
    const int compressed = CMPR::CompressTo(imagePath.c_str(), index.Get(), m_ullTableBytes, image, &stored);
    if (compressed != 0) {
        rc = static_cast<DWORD>(compressed);
        V2LOG(rc) << "Compressing with compressing class failed, err code = " << rc;
        ReportIoFailure(rc, indexPath);
        return rc;
    }
    V2LOG(0) << "Compressing succeed, original size [" << m_ullTableBytes << "], compressed size[" << stored << "]";
    if (stored > 0xFFFFFFFFull) {
        V2LOG(0) << "Compressed table of " << stored << " bytes does not fit the header.";
        return VHD2_ERR_GENERIC;
    }
    const ULONGLONG padded = (stored + m_ulSectorSize - 1) / m_ulSectorSize * m_ulSectorSize;
    const DWORD pad = static_cast<DWORD>(padded - stored);
    if (pad != 0) {
        CAlignedBuffer zeros;
        if (!zeros.Allocate(pad)) return ERROR_NOT_ENOUGH_MEMORY;
        std::memset(zeros.Data(), 0, pad);
        DWORD written = 0;
        if (!QxWriteFile(image, zeros.Data(), pad, &written)) {
            rc = Vhd2LastCode();
            V2LOG(rc) << "Close::Padding:: WriteFile failed, Error Number = " << rc;
            return rc;
        }
        if (written != pad) {
            V2LOG(0) << "Close::Padding:: Write file size is not equal, writing size [" << pad << "], written size ["
                     << written << "]";
            return VHD2_ERR_GENERIC;
        }
    }
    if (!QxSetEndOfFile(image)) {
        rc = Vhd2LastCode();
        V2LOG(rc) << "SetEndOfFile[" << imagePath << "] failed, Error code:" << rc;
    }
    VHD2_HEADER hdr = entry.hdr;
    hdr.SetBATStoredSize(static_cast<DWORD>(stored));
    hdr.SetBATPaddedSize(padded);
    hdr.SetBATSize(m_ullTableBytes);
    if (m_bEncryptOn && !WriteEncInfo(&hdr)) {
        V2LOG(0) << "WriteEncInfo to [" << imagePath << "] failed.";
        return VHD2_ERR_GENERIC;
    }
    hdr.SetChecksum(0);
    hdr.UpdateChecksum();

    // Records and table durable, and the folder entries of the image and its
    // index, before the header names them.
    if (!QxFlushFile(image)) {
        rc = Vhd2LastCode();
        V2LOG(rc) << "Flush file buffer failed for " << imagePath << ", Error code:" << rc;
        ReportIoFailure(rc, imagePath);
        return rc;
    }
    for (const std::wstring& folder : {plat::ParentPath(imagePath), plat::ParentPath(indexPath)}) {
        if (folder.empty()) continue;
        rc = plat::Fs().SyncDirectory(folder);
        if (rc != 0) {
            V2LOG(rc) << "Flush folder " << folder << " failed, Error code:" << rc;
            return rc;
        }
    }
    if (QxRewindFile(image) < 0) {
        rc = Vhd2LastCode();
        V2LOG(rc) << "SetFilePointer Failed [" << imagePath << "], Error Number = " << rc;
        return rc;
    }
    DWORD written = 0;
    if (!QxWriteFile(image, hdr.bytes, VHD2_HEADER_SIZE, &written)) {
        rc = Vhd2LastCode();
        V2LOG(rc) << "Update Header WriteFile failed, Error Number = " << rc;
        return rc;
    }
    if (written != VHD2_HEADER_SIZE) {
        V2LOG(0) << "Update Header Write file size is not equal, writing size [" << VHD2_HEADER_SIZE
                 << "], written size [" << written << "]";
        return VHD2_ERR_GENERIC;
    }
    if (!QxFlushFile(image)) {
        rc = Vhd2LastCode();
        V2LOG(rc) << "Flush file buffer failed for " << imagePath << ", Error code:" << rc;
        return rc;
    }
    entry.hdr = hdr;
    V2LOG(0) << "End to deal with pending index, time cost [" << (GetTickCount64() - started) << " ms]";
    return 0;
}

DWORD CDynamicVHD2::Close() {
    DWORD rc = m_vtDiskList.empty() ? 0 : StoreStagedBlocks();
    if (rc == 0) rc = WriteOneBlock(1);
    if (rc != 0) {
        CLogStream("CDynamicVHD2::Close", __LINE__, rc, kLogInfo).Located() << ": write one block failed";
    }
    if (!m_vtDiskList.empty() && UseFileCache() && m_pBlockBuffer) {
        // Written back even after a failed store: records already handed to
        // the cache are not dropped.
        VHD2_DISK_ENTRY& top = m_vtDiskList[0];
        const DWORD un = m_pFileCache->UnInit(top.hFile);
        if (un != 0) {
            ReportIoFailure(un, top.strImagePath);
            V2LOG(un) << ":UnInit FileCache failed, Error code:" << un;
            V2LOG(un) << ":VHD file name:" << top.strImagePath;
            if (rc == 0) rc = un;
        }
    }
    if (rc == 0 && m_bUpdateOnClose) {
        for (auto& entry : m_vtDiskList) {
            if (!entry.ulFinalizeOnClose) continue;
            rc = FinalizeEntry(entry);
            if (rc != 0) break;
        }
    }
    ReleaseChain();
    return rc;
}

void CDynamicVHD2::ReleaseChain() {
    EndSession();
    m_bBlockDirty = 0;
    // The workers may still be encoding a set in flight into its buffers.
    for (StagedBlocks& set : m_stagedSets) {
        EndStagedEncoding(set);
        set.count = 0;
        set.sent = false;
        set.data.Free();
        set.pre.count = set.pre.next = 0;
        set.pre.buffer.Free();
    }
    m_pBlockBuffer.reset();
    m_recordBuffer.Free();
    m_headerBuffer.Free();
    for (auto& entry : m_vtDiskList) {
        if (entry.hFile && entry.hFile != QX_INVALID_HANDLE) {
            QxFlushFile(entry.hFile);
            QxCloseFile(entry.hFile);
        }
        entry.hFile = nullptr;
        if (entry.hIndexFile) {
            entry.hIndexFile->Close();
            delete entry.hIndexFile;
            entry.hIndexFile = nullptr;
        }
    }
    m_vtDiskList.clear();
    m_bEncryptOn = 0;
    m_ulBlockBufferSize = 0;
    m_ulRecordBufferSize = 0;
    m_ulBlockCount = 0;
    m_ullTableBytes = 0;
    m_ullAssemblyPos = 0;
    m_ulCachedChainIndex = 0xFFFFFFFFu;
    m_ullCachedRecordPos = VHD2_UNUSED_SECTOR;
    m_ahead.count = 0;
    m_ahead.next = ~0ull;
    m_bSessionStarted = 0;
    m_pThrottle.reset();
}

BOOL CDynamicVHD2::RootPath(std::wstring VHD2_DISK_ENTRY::*field, std::wstring& strPath) const {
    if (m_vtDiskList.empty()) {
        strPath.clear();
        return FALSE;
    }
    strPath = m_vtDiskList.back().*field;
    return TRUE;
}

BOOL CDynamicVHD2::GetRootImagePath(std::wstring& strPath) { return RootPath(&VHD2_DISK_ENTRY::strImagePath, strPath); }

BOOL CDynamicVHD2::GetRootIndexPath(std::wstring& strPath) { return RootPath(&VHD2_DISK_ENTRY::strIndexPath, strPath); }
