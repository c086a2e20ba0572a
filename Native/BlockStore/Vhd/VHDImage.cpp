#include "VHDImage.h"

#include <cstring>

#include "DiffVHD.h"
#include "DynamicVHD.h"
#include "Files.h"
#include "Log/LogStream.h"
#include "Text.h"
#include "VhdHelpers.h"

#define VHDLOG(code) CLogStream(__FUNCTION__, __LINE__, (code), 2)

namespace {

// The disk object for a footer's disk type; null for a type no disk reads.
std::unique_ptr<CVirtualHardDisk> NewDiskOfType(DWORD diskType) {
    if (diskType == VHD_DISK_TYPE_DYNAMIC) return std::make_unique<CDynamicVHD>();
    if (diskType == VHD_DISK_TYPE_DIFFERENCING) return std::make_unique<CDiffVHD>();
    return nullptr;
}

}  // namespace

CVHDImage::~CVHDImage() { Close(); }

BOOL CVHDImage::Create(const wchar_t* path, const IMAGE_CREATE_REQUEST* request, DWORD mode) {
    if (!path || !*path || (mode == 1 && !request)) return Fail(VHD_ERR_BAD_ARGUMENT);
    Close();
    m_ulErrorCode = 0;
    m_strPath = path;
    // The disks size the map from their own tables, which are bounded by their files.
    m_blockMap.Reset(0);

    VHD_CREATE_PARAMS params;
    std::memset(&params, 0, sizeof(params));
    std::unique_ptr<CVirtualHardDisk> disk;
    if (mode != 1) {
        std::unique_ptr<plat::IFile> file;
        plat::OpenMode openMode = plat::OpenMode::Read();
        openMode.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        const DWORD rc = plat::Fs().Open(m_strPath, openMode, &file);
        if (rc != ERROR_SUCCESS) {
            VHDLOG(rc) << L"CVHDImage::Create: CreateFileW[" << m_strPath << L"] failed. err=" << rc;
            return Fail(rc);
        }
        VHD_FOOTER footer;
        if (!ReadVHDFooter(*file, &footer, TRUE)) {
            VHDLOG(VHD_ERR_FOOTER) << L"CVHDImage::Create: ReadFooter[" << m_strPath << L"] failed.";
            return Fail(VHD_ERR_FOOTER);
        }
        m_ullSize = footer.OriginalSize;
        disk = NewDiskOfType(footer.DiskType);
        if (!disk) {
            VHDLOG(VHD_ERR_DISK_TYPE) << "CVHDImage::Create: disk type error. type=" << footer.DiskType;
            return Fail(VHD_ERR_DISK_TYPE);
        }
    } else {
        params.Geometry = request->Geometry;
        params.DiskSize = request->Size;
        m_ullSize = request->Size;
        if (request->ParentPath && *request->ParentPath) {
            const size_t len = std::wcslen(request->ParentPath);
            if (len >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);
            std::wmemcpy(params.szParentDiskFileName, request->ParentPath, len);
            disk = std::make_unique<CDiffVHD>();
        } else {
            disk = std::make_unique<CDynamicVHD>();
        }
        disk->SetOwnerTag(m_ulCreateTag);
    }
    disk->SetExpectedDataSize(m_ullPreAllocSize);
    disk->SetEventMessage(m_pActivityLog);
    DWORD rc = disk->Create(m_strPath.c_str(), mode == 1 ? 1 : 3, &m_blockMap, &params);
    if (rc != 0) {
        const DWORD code = disk->GetLastErrorCode() ? disk->GetLastErrorCode() : rc;
        return Fail(code);
    }
    m_chain.push_back(std::move(disk));

    // Open the parents, each with the same block map, until a dynamic disk ends the chain.
    while (auto* child = dynamic_cast<CDiffVHD*>(m_chain.back().get())) {
        const std::wstring parentPath = child->GetParentPath();
        for (const auto& d : m_chain) {
            if (plat::EqualsNoCase(static_cast<CDynamicVHD*>(d.get())->GetPath(), parentPath)) {
                VHDLOG(ERROR_CANT_RESOLVE_LOOP) << L"CVHDImage::Create: parent " << parentPath << L" is already in the chain.";
                return Fail(ERROR_CANT_RESOLVE_LOOP);
            }
        }
        const DWORD type = child->GetParentDiskType();
        std::unique_ptr<CVirtualHardDisk> parent = NewDiskOfType(type);
        if (!parent) {
            // A parent this chain cannot read would leave its blocks reading as zeros.
            VHDLOG(VHD_ERR_DISK_TYPE) << "CVHDImage::Create: disk type error. type=" << type;
            return Fail(VHD_ERR_DISK_TYPE);
        }
        parent->SetEventMessage(m_pActivityLog);
        rc = parent->Create(parentPath.c_str(), 3, &m_blockMap, nullptr);
        CVirtualHardDisk* opened = parent.get();
        m_chain.push_back(std::move(parent));
        child->SetParentDisk(opened);
        if (rc != 0) return Fail(opened->GetLastErrorCode() ? opened->GetLastErrorCode() : rc);
        for (size_t i = 0; i + 1 < m_chain.size(); ++i) {
            if (m_chain[i]->GetFooter()->UniqueId == opened->GetFooter()->UniqueId) {
                VHDLOG(ERROR_CANT_RESOLVE_LOOP) << L"CVHDImage::Create: parent " << parentPath << L" is already in the chain.";
                return Fail(ERROR_CANT_RESOLVE_LOOP);
            }
        }
    }
    return TRUE;
}

BOOL CVHDImage::Close() {
    DWORD first = 0;
    for (auto& d : m_chain) {
        const DWORD rc = d->Close();
        if (rc != 0 && first == 0) first = rc;
    }
    m_chain.clear();
    m_blockMap.Reset(0);
    if (first != 0) return Fail(first);
    return TRUE;
}

BOOL CVHDImage::Seek(LONGLONG distance, ULONGLONG* newPosition, DWORD method) {
    if (!Top()) return FALSE;
    m_ulErrorCode = Top()->Seek(distance, newPosition, method);
    return m_ulErrorCode == 0;
}

BOOL CVHDImage::Read(void* buffer, DWORD length, DWORD* bytesRead) {
    if (!Top()) return FALSE;
    m_ulErrorCode = Top()->Read(buffer, length, bytesRead);
    return m_ulErrorCode == 0;
}

BOOL CVHDImage::Write(const void* buffer, DWORD length, DWORD* bytesWritten) {
    if (!Top()) return FALSE;
    m_ulErrorCode = Top()->Write(buffer, length, bytesWritten);
    return m_ulErrorCode == 0;
}

BOOL CVHDImage::GetSize(ULONGLONG* size) const {
    if (!size) return FALSE;
    *size = m_ullSize;
    return TRUE;
}

BOOL CVHDImage::GetUsedSize(ULONGLONG* size) {
    if (!Top() || !size) return FALSE;
    return Top()->GetUsedFileSize(size);
}

DWORD CVHDImage::GetDiskBitMap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) {
    if (!Top()) return 0xF0000014;
    return Top()->GetDiskBitMap(offset, bitmap);
}

BOOL CVHDImage::SetMaxWriteThroughput(ULONGLONG bytesPerSecond) {
    if (!Top()) return FALSE;
    return Top()->SetMaxWriteThroughput(bytesPerSecond);
}

void CVHDImage::SetPreAllocSize(ULONGLONG bytes) {
    m_ullPreAllocSize = bytes;
    if (Top()) Top()->SetExpectedDataSize(bytes);
}

void CVHDImage::SetActivityLog(IEventMessage* message) {
    m_pActivityLog = message;
    if (Top()) Top()->SetEventMessage(message);
}
