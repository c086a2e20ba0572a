#include "Readers/ReaderCommon.h"

#include <algorithm>

#include "Config/StorageConfiguration.h"
#include "CoreFuncsHostServices.h"
#include "FileIo/QxFile.h"
#include "Helpers/BLIHelper.h"
#include "Log/LogStream.h"
#include "Text.h"

DWORD ReaderDiskIdFromPath(const std::wstring& path, const char* who, DWORD* id) {
    const std::string prefix = who;
    const size_t at = path.rfind(L"disk");
    if (at == std::wstring::npos) {
        CLogStream("GetDiskID", __LINE__, 0, kLogInfo) << prefix << "::Get disk ID failed, file = " << path;
        return VHDFILE_E_GENERAL;
    }
    if (path.size() - at < 14) {
        CLogStream("GetDiskID", __LINE__, 0, kLogInfo) << prefix << "::Get disk ID failed2, file = " << path;
        return VHDFILE_E_GENERAL;
    }
    uint64_t value = 0;
    for (size_t i = at + 4; i < at + 14; ++i) {
        const wchar_t c = path[i];
        if (c < L'0' || c > L'9') {
            CLogStream("GetDiskID", __LINE__, 0, kLogInfo) << prefix << "::Get disk ID failed2, file = " << path;
            return VHDFILE_E_GENERAL;
        }
        value = value * 10 + static_cast<uint64_t>(c - L'0');
    }
    if (!id) return VHDFILE_E_BAD_ARGUMENT;
    *id = static_cast<DWORD>(value);
    return 0;
}

DWORD CDiskFileReader::Release() {
    delete this;
    return 0;
}

DWORD CDiskFileReader::GetDiskID(DWORD* id) { return ReaderDiskIdFromPath(m_path, m_who, id); }

DWORD CDiskFileReader::GetSize(ULONGLONG* size) {
    if (!size) return VHDFILE_E_INVALIDARG;
    *size = DiskSize();
    return 0;
}

void CDiskFileReader::FreeBuffer(void* buffer) { delete[] static_cast<BYTE*>(buffer); }

DWORD BeginRangedRead(const void* buffer, DWORD size, ByteRange* got, ULONGLONG pos, ULONGLONG disk, const char* who,
                      ULONGLONG* offset, bool* nothing) {
    *nothing = true;
    if (!got) return VHDFILE_E_BAD_ARGUMENT;
    got->Offset = -1;
    got->Length = 0;
    if (*offset == kCurrentPosition) *offset = pos;
    if (*offset % 512 != 0 || size % 512 != 0) {
        CLogStream("Read", __LINE__, 0, kLogInfo)
            << who << "::Read:: invalid range or offset, bytestoread = " << size << ", offset = " << *offset;
        return VHDFILE_E_BAD_ARGUMENT;
    }
    if (*offset >= disk || size == 0) return 0;
    if (!buffer) return VHDFILE_E_BAD_ARGUMENT;
    *nothing = false;
    return 0;
}

bool QuestionInsideDisk(const ByteRange& question, ULONGLONG disk, uint64_t* start, uint64_t* end) {
    *start = static_cast<uint64_t>(question.Offset) & ~511ull;
    const uint64_t length = *start >= disk ? 0 : std::min<uint64_t>(question.Length, disk - *start);
    *end = *start + length;
    return length != 0;
}

plat::OpenMode ReaderOpenMode(DWORD access, DWORD share, bool unbuffered) {
    plat::OpenMode mode;
    mode.read = true;
    mode.write = (access & GENERIC_WRITE) != 0;
    mode.disposition = plat::Disposition::OpenExisting;
    mode.share = share;
    mode.unbuffered = unbuffered;
    return mode;
}

DWORD WriteFileAndPreserveTimePos(plat::IFile& file, const void* buffer, DWORD size, DWORD* written, uint64_t offset) {
    DWORD scratch = 0;
    DWORD& done = written ? *written : scratch;
    done = 0;
    plat::FileInfo info;
    DWORD rc = plat::Fs().GetInfo(file.Path(), &info);
    if (rc != 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "DiffVHD2::Set parent path::Get not get file's last modified time, rc = " << rc;
        return rc;
    }
    size_t wrote = 0;
    DWORD result = file.WriteAt(offset, buffer, size, &wrote);
    done = static_cast<DWORD>(wrote);
    if (result != 0)
        CLogStream(__FUNCTION__, __LINE__, result, kLogInfo)
            << "WriteAndPreserve::write failed, rc = " << result << ", cb2Write = " << size;
    const DWORD synced = file.Sync();
    if (synced != 0) result = synced;
    const DWORD timed = plat::Fs().SetTimes(file.Path(), nullptr, &info.lastWriteTime);
    if (timed != 0) {
        CLogStream(__FUNCTION__, __LINE__, timed, kLogInfo)
            << "WriteAndPreserve::Can not get file's last modified time, rc =" << timed;
        result = timed;
    }
    return result;
}

DWORD StandbyIndexFolder(const std::wstring& imagePath, const wchar_t* who, std::wstring* folder) {
    folder->clear();
    PYX_CONFIGURE pyx;
    (void)GetPYXConfigureByNoxPathProperty(pyx, imagePath);  // always 0
    if (!pyx.bRemote) return 0;
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << who << ", IS MANUAL PYX, folder = " << pyx.strFolder;
    std::wstring local;
    (void)QxReplaceNoxPathWithLocalTemp(pyx.strFolder.c_str(), imagePath.c_str(), local);  // empty on failure
    const size_t slash = local.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return 0;
    const std::wstring target = local.substr(0, slash);
    DWORD rc = plat::CreateDirectoryTree(target);
    if (rc == 0) rc = BLIHelper::DeleteFileByPattern(target, L"*.idx");
    if (rc != 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << who << plat::Format(L"::DelFileByPattern failed, rc = 0x%X", rc);
        return rc;
    }
    *folder = target + L"\\";
    return 0;
}
