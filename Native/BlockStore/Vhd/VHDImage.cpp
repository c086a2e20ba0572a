#include "VHDImage.h"

#include <algorithm>
#include <cstring>

#include "DiffVHD.h"
#include "DynamicVHD.h"
#include "Files.h"
#include "Log/LogStream.h"
#include "Merge/VhdUndoPoint.h"
#include "Text.h"
#include "VhdHelpers.h"

#define VHDLOG(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogInfo)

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
    return Open(path, request, mode, true);
}

BOOL CVHDImage::Create_PYX(const wchar_t* path) { return Open(path, nullptr, 3, false); }

BOOL CVHDImage::Open(const wchar_t* path, const IMAGE_CREATE_REQUEST* request, DWORD mode, bool parentsToo) {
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
        // A merge that died may have left the file without its trailing footer:
        // its undo point is applied before the footer is looked for.
        if (!VHDUndoPoint::CheckUndoPoint(m_strPath, m_pActivityLog)) {
            VHDLOG(VHD_ERR_UNDO_POINT) << L"CVHDImage::Create: " << m_strPath << L"::Error checking the undo point.";
            return Fail(VHD_ERR_UNDO_POINT);
        }
        std::unique_ptr<plat::IFile> file;
        plat::OpenMode openMode = plat::OpenMode::Read();
        openMode.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        const DWORD rc = plat::Fs().Open(m_strPath, openMode, &file);
        if (rc != ERROR_SUCCESS) {
            VHDLOG(rc) << L"CVHDImage::Create: CreateFileW[" << m_strPath << L"] failed. err=" << rc;
            return Fail(rc);
        }
        plat::FileInfo info;
        const DWORD times = plat::Fs().GetInfo(m_strPath, &info);
        if (times != ERROR_SUCCESS) {
            VHDLOG(times) << L"CVHDImage::Create: GetFileTime[" << m_strPath << L"] failed. err=" << times;
            return Fail(times);
        }
        m_ftCreation = info.creationTime;
        m_ftLastWrite = info.lastWriteTime;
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
    if (rc == 0 && parentsToo == false) {
        m_chain.push_back(std::move(disk));
        return TRUE;
    }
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
                VHDLOG(ERROR_CANT_RESOLVE_LOOP)
                    << L"CVHDImage::Create: parent " << parentPath << L" is already in the chain.";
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
                VHDLOG(ERROR_CANT_RESOLVE_LOOP)
                    << L"CVHDImage::Create: parent " << parentPath << L" is already in the chain.";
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
    if (m_ftLastWrite.dwLowDateTime == 0 && m_ftLastWrite.dwHighDateTime == 0) return TRUE;
    // The times read at open go back: an open, write, close leaves them as they were.
    const DWORD rc = plat::Fs().SetTimes(m_strPath, nullptr, &m_ftLastWrite);
    if (rc != ERROR_SUCCESS) {
        VHDLOG(rc) << L"SetFileTime[" << m_strPath << L"] failed, Error code:" << rc;
        return Fail(rc);
    }
    m_ftCreation = FILETIME{};
    m_ftLastWrite = FILETIME{};
    return TRUE;
}

BOOL CVHDImage::GetGeometry(DISK_GEOMETRY* geometry) {
    if (!geometry || !Top()) return FALSE;
    const DWORD chs = Top()->GetFooter()->DiskGeometry;  // cylinders:16, heads:8, sectors:8
    std::memset(geometry, 0, sizeof(*geometry));
    geometry->Cylinders = chs >> 16;
    geometry->MediaType = 12;  // fixed disk
    geometry->TracksPerCylinder = 255;
    geometry->SectorsPerTrack = chs & 0xFF;
    geometry->BytesPerSector = 512;
    return TRUE;
}

// The disk of the chain that holds the block of a sector (null when none).
static const CVirtualHardDisk* HolderOf(CVhdBlockMap& map, DWORD blockSize, DWORD sector) {
    if (blockSize == 0) return nullptr;
    const VHD_BLOCK_MAP_ENTRY* e = map.Entry(static_cast<ULONGLONG>(sector) * 512 / blockSize);
    return e && e->ulSector != VHD_BAT_UNUSED ? e->pDisk : nullptr;
}

BOOL CVHDImage::SortSectors(DWORD* sectors, DWORD count) {
    if (!sectors || count == 0 || !Top()) return TRUE;
    const DWORD blockSize = Top()->GetDynamicHeader()->BlockSize;
    // Disks in chain order (newest first), blocks held by none last.
    auto rank = [&](DWORD sector) {
        const CVirtualHardDisk* d = HolderOf(m_blockMap, blockSize, sector);
        for (size_t i = 0; i < m_chain.size(); ++i)
            if (m_chain[i].get() == d) return i;
        return m_chain.size();
    };
    std::stable_sort(sectors, sectors + count, [&](DWORD a, DWORD b) { return rank(a) < rank(b); });
    return TRUE;
}

BOOL CVHDImage::QuerySectorsInTop(DWORD* sectors, DWORD count) {
    if (!sectors || count == 0 || !Top()) return FALSE;
    const DWORD blockSize = Top()->GetDynamicHeader()->BlockSize;
    BOOL any = FALSE;
    for (DWORD i = 0; i < count; ++i) {
        sectors[i] = HolderOf(m_blockMap, blockSize, sectors[i]) == Top() ? 1 : 0;
        if (sectors[i]) any = TRUE;
    }
    return any;
}

BOOL CVHDImage::GetFooter(void* buffer, DWORD size) {
    if (!buffer || size < VHD_FOOTER_SIZE || !Top()) return FALSE;
    std::memcpy(buffer, Top()->GetFooter(), VHD_FOOTER_SIZE);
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

bool CVHDImage::WritesThroughCache() const {
    const auto* top = dynamic_cast<const CDynamicVHD*>(Top());
    return top && top->IsBuffered();
}
