/*
 * Chooses a disk file's reader from the file's content, not its extension. Open first reads the
 * file through a handle of its own, and ProbeType turns what it finds into a type number. That
 * number selects one of four reader classes, which Init then sets up from the same path. The
 * caller's pointer is filled only after Init succeeds, so a reader that failed to start is never
 * handed out.
 */
#include "Readers/VHDFileCreator.h"

#include <cstring>
#include <memory>

#include "Files.h"
#include "Image/Vhd2Format.h"
#include "Log/LogStream.h"
#include "Readers/DynVHD2File.h"
#include "Readers/DynVHDFile.h"
#include "Readers/ReaderCommon.h"
#include "Vhd/VhdHelpers.h"

namespace {

const char* const kWho = "CVHDFileCreator::Open";

bool AllZero(const BYTE* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Which reader fits the file: a VHD type (3 or 4), a native type, or 0.
DWORD ProbeType(plat::IFile& file, const std::wstring& path) {
    // A footer of another disk type does not end the probe; the file is still tried as a native
    // image.
    VHD_FOOTER footer{};
    if (ReadVHDFooter(file, &footer, TRUE) &&
        (footer.DiskType == VHD_DISK_TYPE_DYNAMIC || footer.DiskType == VHD_DISK_TYPE_DIFFERENCING))
        return footer.DiskType;
    auto header = std::make_unique<VHD2_HEADER>();
    header->Clear();
    size_t got = 0;
    // A failed read ends as type 0, so Open returns VHDFILE_E_GENERAL and the read's own code
    // appears only in the log.
    const DWORD rc = file.ReadAt(0, header->bytes, VHD2_HEADER_SIZE, &got);
    if (rc != 0) {
        CLogStream(kWho, __LINE__, rc, kLogInfo)
            << "CVHDFileCreator::Open, read file failed, rc = " << rc << ", " << path;
        return 0;
    }
    // A file shorter than the header can read without an error code, so the length is tested
    // before any field is used.
    if (got != VHD2_HEADER_SIZE) return 0;
    if (!header->HasMagic()) {
        CLogStream(kWho, __LINE__, 0, kLogInfo)
            << "CVHDFileCreator::Open, invalid magic, magic = " << static_cast<ULONGLONG>(header->MagicAsNumber());
        return 0;
    }
    const DWORD type = header->DiskType();
    if (type != kVhdFileNative && type != kVhdFileNativeDiff) return 0;
    // The parent path fields decide, not the type field.
    const bool noParent = AllZero(header->bytes + vhd2hdr::kParentPath, 2 * VHD2_PATH_CHARS) &&
                          AllZero(header->bytes + vhd2hdr::kParentRelativePath, 2 * VHD2_PATH_CHARS);
    // One nonzero byte in either path field makes the image differencing, even if its header
    // carries the plain type.
    return noParent ? kVhdFileNative : kVhdFileNativeDiff;
}

}  // namespace

DWORD CVHDFileCreator::Open(const wchar_t* path, DWORD access, DWORD share, const BYTE* encryption, IVHDFile** reader) {
    if (!reader || !path || !*path) return VHDFILE_E_INVALIDARG;
    *reader = nullptr;
    const std::wstring name = path;
    DWORD type = 0;
    {
        // The block's end destroys the probe's file object before a reader is given the path.
        std::unique_ptr<plat::IFile> file;
        const DWORD rc = plat::Fs().Open(name, ReaderOpenMode(access, share, false), &file);
        if (rc != 0) {
            CLogStream(kWho, __LINE__, rc, kLogInfo)
                << "VHD Creator::Open file failed, path = " << name << ", rc = " << rc << ", shareMode = " << share
                << ", dwAccess = " << access;
            return rc;
        }
        type = ProbeType(*file, name);
    }
    if (type == VHD_DISK_TYPE_DYNAMIC || type == VHD_DISK_TYPE_DIFFERENCING) {
        CDynVHDFile* vhd = type == VHD_DISK_TYPE_DYNAMIC ? new CDynVHDFile() : new CDiffVHDFile();
        const DWORD rc = vhd->Init(path, access, share, OPEN_EXISTING);
        if (rc != 0) {
            // The reader is still owned here, as *reader is null until Init succeeds, so it must
            // be released on this path.
            vhd->Release();
            CLogStream(kWho, __LINE__, rc, kLogInfo) << "VHD Creator::Init normal VHD failed, rc = " << rc;
            return rc;
        }
        *reader = vhd;
        return 0;
    }
    if (type == kVhdFileNative || type == kVhdFileNativeDiff) {
        CDynVHD2File* image = type == kVhdFileNative ? new CDynVHD2File() : new CDiffVHD2File();
        // Only native readers receive the encryption record; the VHD branch ignores it.
        const DWORD rc = image->Init(path, access, share, OPEN_EXISTING, encryption);
        if (rc != 0) {
            image->Release();
            CLogStream(kWho, __LINE__, rc, kLogInfo) << "VHD Creator::Init compressed VHD failed, rc = " << rc;
            return rc;
        }
        *reader = image;
        return 0;
    }
    CLogStream(kWho, __LINE__, 0, kLogInfo) << "VHD Creator::Invalid file type, path = " << name;
    return VHDFILE_E_GENERAL;
}
