#include "Image/VHDImage2.h"

#include <cstring>
#include <new>

#include "Errors.h"
#include "Files.h"
#include "Image/DynamicVHD2.h"
#include "Image/Vhd2Merge.h"
#include "Log/LogStream.h"
#include "Merge/MergeCallback.h"
#include "Vhd/VHDImage.h"

#define IMG2LOG(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogInfo)

namespace {

// The image merge's callback as the native merge asks it.
class NativeMergeCallback final : public IVHDMergeCallback {
public:
    explicit NativeMergeCallback(IMergeCallback* callback) : m_callback(callback) {}
    BOOL QueryStop() override { return m_callback->IsStopped(); }
    void ReportProgress(VHD2_MERGE_PROGRESS* progress) override {
        static_assert(sizeof(VHD2_MERGE_PROGRESS) == sizeof(MergeProgressRecord));
        MergeProgressRecord record;
        std::memcpy(&record, progress, sizeof(record));
        m_callback->OnProgress(&record);
    }

private:
    IMergeCallback* m_callback;
};

}  // namespace

CVHDImage2::CVHDImage2() = default;

CVHDImage2::~CVHDImage2() { Close(); }

BOOL CVHDImage2::Create(const wchar_t* path, const IMAGE_CREATE_REQUEST* request, DWORD mode, DWORD compressLevel,
                        const wchar_t* openPath) {
    if (!path || !*path || (mode == 1 && !request)) return Fail(DISK_IMAGE_ERR_ARGUMENT);
    m_strPath = path;
    VHD2_CREATE_PARAMS params{};
    params.dwCompressLevel = compressLevel;
    if (mode == 1) {
        m_geometry = request->Geometry;
        m_ullSize = request->Size;
        params.Geometry = request->Geometry;
        params.DiskSize = request->Size;
        if (request->ParentPath) {
            const size_t len = std::wcslen(request->ParentPath);
            if (len >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);
            std::wmemcpy(params.szParentDiskFileName, request->ParentPath, len);
        }
    } else {
        std::unique_ptr<plat::IFile> file;
        DWORD rc = plat::Fs().Open(m_strPath, plat::OpenMode::Read(), &file);
        if (rc != ERROR_SUCCESS) {
            IMG2LOG(rc) << "CVHDImage2::Create: CreateFileW[" << m_strPath << "] failed. err=" << rc;
            return Fail(rc);
        }
        plat::FileInfo info;
        rc = plat::Fs().GetInfo(m_strPath, &info);
        if (rc != ERROR_SUCCESS) {
            IMG2LOG(rc) << "CVHDImage2::Create: GetFileTime[" << m_strPath << "] failed. err=" << rc;
            return Fail(rc);
        }
        m_ftCreation = info.creationTime;
        m_ftLastWrite = info.lastWriteTime;
        VHD2_HEADER header;
        size_t got = 0;
        rc = file->ReadAt(0, header.bytes, sizeof(header.bytes), &got);
        if (rc != ERROR_SUCCESS || got != sizeof(header.bytes)) {
            if (rc == ERROR_SUCCESS) rc = ERROR_HANDLE_EOF;
            IMG2LOG(rc) << "CVHDImage2::Create: ReadFile[" << m_strPath << "] failed. err=" << rc;
            return Fail(rc);
        }
        if (!header.ChecksumMatches()) {
            IMG2LOG(DISK_IMAGE_ERR_CHECKSUM) << "CVHDImage2::Create: Checksum err";
            return Fail(DISK_IMAGE_ERR_CHECKSUM);
        }
        m_ullSize = header.DiskSize();
        m_geometry = header.Geometry();
        if (header.DiskType() != VHD2_DISK_TYPE) {
            IMG2LOG(DISK_IMAGE_ERR_DISK_TYPE) << "CVHDImage2::Create: disk type error. type=" << header.DiskType();
            return Fail(DISK_IMAGE_ERR_DISK_TYPE);
        }
    }
    if (m_disk) m_disk->Close();
    m_disk.reset(new (std::nothrow) CDynamicVHD2);
    if (!m_disk) {
        IMG2LOG(ERROR_NOT_ENOUGH_MEMORY) << (mode == 1 && params.szParentDiskFileName[0]
                                                 ? "CVHDImage2::Create: new CDiffVHD2 failed."
                                                 : "CVHDImage2::Create: new CDynamicVHD2 failed.");
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    m_disk->SetVHDEncInfo(&m_encInfo);
    m_disk->SetRawAccess(m_ulOpenFlag);
    m_disk->SetExpectedDataSize(m_ullPreAllocSize);
    m_disk->SetEventMessage(m_pActivityLog);
    const DWORD rc = m_disk->Create(path, mode == 1 ? VHD2_MODE_CREATE : mode, &params, mode == 1 ? nullptr : openPath);
    return Forward(rc);
}

BOOL CVHDImage2::Close() {
    BOOL ok = TRUE;
    if (m_disk) {
        const DWORD rc = m_disk->Close();
        m_disk.reset();
        if (rc != 0) {
            m_ulErrorCode = rc;
            ok = FALSE;
        }
    }
    if ((m_ftLastWrite.dwLowDateTime || m_ftLastWrite.dwHighDateTime) && !m_strPath.empty() &&
        plat::Fs().SetTimes(m_strPath, nullptr, &m_ftLastWrite) != ERROR_SUCCESS)
        ok = FALSE;
    m_geometry = DISK_GEOMETRY{};
    m_ullSize = 0;
    m_strPath.clear();
    m_ulOpenFlag = 0;
    m_ftCreation = m_ftLastWrite = FILETIME{};
    m_encInfo = ENC_INFO{};
    return ok;
}

BOOL CVHDImage2::Seek(LONGLONG offset, ULONGLONG* newPosition, DWORD method) {
    return m_disk ? Forward(m_disk->Seek(offset, newPosition, method)) : FALSE;
}

BOOL CVHDImage2::Read(void* buffer, DWORD bytes, DWORD* bytesRead) {
    return m_disk ? Forward(m_disk->Read(buffer, bytes, bytesRead)) : FALSE;
}

BOOL CVHDImage2::Write(const void* buffer, DWORD bytes, DWORD* bytesWritten) {
    return m_disk ? Forward(m_disk->Write(buffer, bytes, bytesWritten)) : FALSE;
}

BOOL CVHDImage2::GetGeometry(DISK_GEOMETRY* geometry) {
    if (!geometry) return FALSE;
    *geometry = m_geometry;
    return TRUE;
}

BOOL CVHDImage2::GetSize(ULONGLONG* size) const {
    if (!size) return FALSE;
    *size = m_ullSize;
    return TRUE;
}

BOOL CVHDImage2::Merge(ULONGLONG value, IMergeCallback* callback) {
    if (!m_disk) return FALSE;
    NativeMergeCallback adapter(callback);
    const DWORD rc = m_disk->Merge(value, callback ? &adapter : nullptr);
    // The native merge closed its images: nothing is left to put back.
    m_ftLastWrite = FILETIME{};
    return Forward(rc);
}

BOOL CVHDImage2::SortSectors(DWORD* sectors, DWORD count) {
    return m_disk ? Forward(m_disk->Sort(sectors, count)) : FALSE;
}

BOOL CVHDImage2::QuerySectorsInTop(DWORD* sectors, DWORD count) {
    return m_disk ? Forward(m_disk->CheckBlocksInDisk(sectors, count)) : FALSE;
}

BOOL CVHDImage2::SetVHDEncInfo(const ENC_INFO* info) {
    if (!info) {
        m_encInfo.usEncType = 0;
        return FALSE;
    }
    m_encInfo = *info;
    return TRUE;
}

BOOL CVHDImage2::GetUsedSize(ULONGLONG* size) { return m_disk && size ? m_disk->GetUsedFileSize(size) : FALSE; }

void CVHDImage2::SetPreAllocSize(ULONGLONG bytes) {
    m_ullPreAllocSize = bytes;
    if (m_disk) m_disk->SetExpectedDataSize(bytes);
}

void CVHDImage2::SetActivityLog(IEventMessage* log) {
    m_pActivityLog = log;
    if (m_disk) m_disk->SetEventMessage(log);
}

BOOL CVHDImage2::SetMaxWriteThroughput(ULONGLONG bytesPerSecond) {
    return m_disk ? m_disk->SetMaxWriteThroughput(bytesPerSecond) : FALSE;
}

DWORD CVHDImage2::GetDiskBitMap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) {
    return m_disk ? m_disk->GetDiskBitMap(offset, bitmap) : DISK_IMAGE_ERR_NO_DISK;
}

// ---- OpenVDisk ---------------------------------------------------------------------------

CDiskImage* OpenVDisk(const std::wstring& path, DWORD* error, const ENC_INFO* encryption, DWORD openFlag,
                      const wchar_t* openPath, ULONGLONG preAllocSize, IEventMessage* activityLog) {
    DWORD code = 0;
    char first[8] = {};
    {
        std::unique_ptr<plat::IFile> file;
        code = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
        size_t got = 0;
        if (code == ERROR_SUCCESS) code = file->ReadAt(0, first, sizeof(first), &got);
        if (code == ERROR_SHARING_VIOLATION) LogJobActivity(activityLog, 2, 1, path.c_str());
    }
    if (code != ERROR_SUCCESS) {
        if (error) *error = code;
        return nullptr;
    }
    std::unique_ptr<CDiskImage> image;
    if (std::memcmp(first, VHD2_MAGIC, sizeof(first)) == 0) {
        auto native = std::make_unique<CVHDImage2>();
        if (openFlag) native->SetOpenFlag(openFlag);
        image = std::move(native);
    } else {
        image = std::make_unique<CVHDImage>();
    }
    image->SetVHDEncInfo(encryption);
    image->SetPreAllocSize(preAllocSize);
    image->SetActivityLog(activityLog);
    if (!image->Create(path.c_str(), nullptr, 3, 0, openPath)) {
        if (error) *error = image->GetErrorCode() ? image->GetErrorCode() : ERROR_FILE_NOT_FOUND;
        image->Close();
        return nullptr;
    }
    if (error) *error = 0;
    return image.release();
}

void ReleaseVDisk(CDiskImage* image) {
    if (!image) return;
    image->Close();
    delete image;
}
