// The signature file operations of the destination device: header and entry
// input and output, building and decoding entries, the volume-GUID form of
// stored paths, and making or linking a destination's signature.
#include <algorithm>
#include <cstring>
#include <new>

#include "Coding.h"
#include "Destinations/DevSigFormat.h"
#include "Destinations/QorGlintDev.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "HostServices/DataCipher.h"
#include "HostServices/DriveTypes.h"
#include "Secret.h"
#include "Text.h"
#include "Token.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace {

bool EndsWithSeparator(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }

std::wstring WithFinalBackslash(std::wstring s) {
    if (!EndsWithSeparator(s)) s += L'\\';
    return s;
}

// Overwrites a buffer that held a credential before it is freed.
void Wipe(void* p, size_t n) { plat::WipeSecret(p, n); }

struct WipedBytes {
    std::string bytes;
    ~WipedBytes() { Wipe(bytes.data(), bytes.size()); }
};

// The stored path of a well-formed entry (up to its terminator).
std::wstring EntryPath(const QORGLINT_DEV_ENTRY* e) {
    std::wstring path = plat::FromUtf16LeBytes(DevEntryPath(e), e->pathBytes);
    const size_t nul = path.find(L'\0');
    if (nul != std::wstring::npos) path.resize(nul);
    return path;
}

// A copy of an entry with another linked GUID.
DevEntryPtr CopyEntryWithGuid(const QORGLINT_DEV_ENTRY* e, const GUID& linked) {
    const uint64_t size = DevEntrySize(*e);
    DevEntryPtr copy(AllocDevEntry(static_cast<size_t>(size)));
    if (!copy) return copy;
    std::memcpy(copy.get(), e, static_cast<size_t>(size));
    copy->linkedDestGuid = linked;
    return copy;
}

bool IsValidHeader(const QORGLINT_DEV_HEADER& h) { return h.kindGuid == kDevSigKindGuid; }

GUID NewDestGuid() {
    GUID g;
    NewGuid(g);
    return g;
}

const GUID kZeroGuid = {};

// The header of a new signature: its kind and a new destination GUID. 0, or
// kDevErrGuidCreation (logged under fn) when no GUID can be made.
DWORD StartHeader(CModuleLog& log, const wchar_t* fn, QORGLINT_DEV_HEADER* header) {
    header->kindGuid = kDevSigKindGuid;
    header->destGuid = NewDestGuid();
    if (header->destGuid != kZeroGuid) return 0;
    log.Log(kLogError, kDevErrGuidCreation, L"%s: Fail to CoCreateGuid, com error[%x]", fn,
            static_cast<unsigned>(E_FAIL));
    return kDevErrGuidCreation;
}

// True when both paths name the same existing file or folder. The volume GUID
// of a mount names a device; a device mounted twice (a bind mount of one of
// its folders) gives one GUID two places, and a path is re-rooted only where
// both spellings still meet.
bool SameFile(const std::wstring& a, const std::wstring& b) {
    plat::FileInfo x, y;
    return plat::Fs().GetInfo(a, &x) == ERROR_SUCCESS && plat::Fs().GetInfo(b, &y) == ERROR_SUCCESS &&
           x.device == y.device && x.inode == y.inode;
}

}  // namespace

// ---- Entry blocks ----------------------------------------------------------------

bool IsDevEntryWellFormed(const void* block, size_t size) {
    if (!block || size < kDevEntryFixedSize || size > kDevMaxEntrySize) return false;
    QORGLINT_DEV_ENTRY e;
    std::memcpy(&e, block, sizeof e);
    if (e.pathBytes > kDevMaxPathBytes || e.domainBytes > kDevMaxCipherBytes || e.userBytes > kDevMaxCipherBytes ||
        e.passwordBytes > kDevMaxCipherBytes)
        return false;
    if (DevEntrySize(e) > size) return false;
    if (e.pathBytes < 2 || e.pathBytes % 2 != 0) return false;
    // The path ends with its terminator within its bytes.
    const BYTE* path = static_cast<const BYTE*>(block) + kDevEntryFixedSize;
    for (uint32_t i = 0; i + 1 < e.pathBytes; i += 2) {
        if (path[i] == 0 && path[i + 1] == 0) return true;
    }
    return false;
}

QORGLINT_DEV_ENTRY* AllocDevEntry(size_t size) {
    if (size < kDevEntryFixedSize) size = kDevEntryFixedSize;
    BYTE* block = new (std::nothrow) BYTE[size];
    if (!block) return nullptr;
    std::memset(block, 0, size);
    return reinterpret_cast<QORGLINT_DEV_ENTRY*>(block);
}

void FreeDevEntry(const QORGLINT_DEV_ENTRY* entry) { delete[] reinterpret_cast<const BYTE*>(entry); }

// ---- Header and entry input and output ----------------------------------------------

DWORD CQorGlintDev::ReadFileHeader(const CDevSigFile& file, QORGLINT_DEV_HEADER* header) {
    if (!header) return ERROR_INVALID_PARAMETER;
    size_t done = 0;
    QORGLINT_DEV_HEADER h;
    file.ReadAt(0, &h, sizeof h, &done);
    if (done != sizeof h) return ERROR_NO_MORE_ITEMS;
    *header = h;
    return ERROR_SUCCESS;
}

DWORD CQorGlintDev::ReadHeaderOfFile(const std::wstring& sigPath, QORGLINT_DEV_HEADER* header) {
    std::unique_ptr<CDevSigFile> file;
    const DWORD rc = CDevSigFile::Open(sigPath, DevSigOpen::Read, &file);
    return rc ? rc : ReadFileHeader(*file, header);
}

DWORD CQorGlintDev::WriteFileHeader(CDevSigFile& file, const QORGLINT_DEV_HEADER& header) {
    const DWORD rc = file.WriteAt(0, &header, sizeof header);
    if (rc) m_log->Log(kLogError, rc, L"%s: Write header into file failed", L"CQorGlintDev::WriteFileHeader");
    return rc;
}

DWORD CQorGlintDev::ReadFileEntry(const CDevSigFile& file, BYTE* buffer, DWORD capacity, DWORD* size, BOOL prev) {
    static const wchar_t* const fn = L"CQorGlintDev::ReadFileEntry";
    if (!size) return ERROR_INVALID_PARAMETER;
    *size = 0;
    QORGLINT_DEV_HEADER header;
    DWORD rc = ReadFileHeader(file, &header);
    if (rc) return rc;
    const DWORD entrySize = prev ? header.prevEntrySize : header.nextEntrySize;
    if (entrySize == 0) return ERROR_SUCCESS;
    // Sizes come from the file: a caller allocates what this returns, so a size
    // no writer makes is refused before anyone uses it.
    if (entrySize < kDevEntryFixedSize || entrySize > kDevMaxEntrySize ||
        (!prev && (header.prevEntrySize > kDevMaxEntrySize))) {
        m_log->Log(kLogError, ERROR_FILE_CORRUPT, L"%s: Entry size[%u] in[%s] is out of range, bPrev[%d]", fn,
                   entrySize, file.Path().c_str(), prev ? 1 : 0);
        return ERROR_FILE_CORRUPT;
    }
    *size = entrySize;
    if (!buffer || capacity < entrySize) return ERROR_INSUFFICIENT_BUFFER;
    std::memset(buffer, 0, capacity);
    const uint64_t offset = prev ? kDevSigHeaderSize : uint64_t(kDevSigHeaderSize) + header.prevEntrySize;
    size_t done = 0;
    rc = file.ReadAt(offset, buffer, entrySize, &done);
    if (rc) return rc;
    if (done != entrySize) {
        m_log->Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: Signature[%s] is shorter than its entry, bPrev[%d]", fn,
                   file.Path().c_str(), prev ? 1 : 0);
        return ERROR_NO_MORE_ITEMS;
    }
    if (!IsDevEntryWellFormed(buffer, entrySize)) {
        m_log->Log(kLogError, ERROR_FILE_CORRUPT, L"%s: Entry in[%s] is damaged, bPrev[%d]", fn, file.Path().c_str(),
                   prev ? 1 : 0);
        return ERROR_FILE_CORRUPT;
    }
    return ERROR_SUCCESS;
}

DWORD CQorGlintDev::ReadFileEntryEx(const std::wstring& sigPath, QORGLINT_DEV_ENTRY** entry, BOOL prev) {
    if (!entry) return ERROR_INVALID_PARAMETER;
    DevEntryPtr block;
    const DWORD rc = ReadFileEntryEx(sigPath, &block, prev);
    *entry = block.release();
    return rc;
}

DWORD CQorGlintDev::ReadFileEntryEx(const std::wstring& sigPath, DevEntryPtr* entry, BOOL prev) {
    if (!entry) return ERROR_INVALID_PARAMETER;
    entry->reset();
    std::unique_ptr<CDevSigFile> file;
    DWORD rc = CDevSigFile::Open(sigPath, DevSigOpen::Read, &file);
    if (rc) return rc;
    DWORD size = 0;
    rc = ReadFileEntry(*file, nullptr, 0, &size, prev);
    if (rc != ERROR_INSUFFICIENT_BUFFER) return rc;  // 0 here: no such entry
    DevEntryPtr block(AllocDevEntry(size));
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    rc = ReadFileEntry(*file, reinterpret_cast<BYTE*>(block.get()), size, &size, prev);
    if (rc) return rc;
    *entry = std::move(block);
    return ERROR_SUCCESS;
}

DWORD CQorGlintDev::WriteFileEntry(CDevSigFile& file, const QORGLINT_DEV_ENTRY* entry, BOOL prev) {
    static const wchar_t* const fn = L"CQorGlintDev::WriteFileEntry";
    if (!entry) return ERROR_INVALID_PARAMETER;
    QORGLINT_DEV_HEADER header;
    DWORD rc = ReadFileHeader(file, &header);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to ReadFileHeader", fn);
        return rc;
    }
    if (!IsValidHeader(header)) {
        m_log->Log(kLogError, ERROR_FILE_CORRUPT, L"%s: [%s] is not a valid signature, it is not changed", fn,
                   file.Path().c_str());
        return ERROR_FILE_CORRUPT;
    }
    const uint64_t newSize = DevEntrySize(*entry);
    if (newSize > kDevMaxEntrySize || !IsDevEntryWellFormed(entry, static_cast<size_t>(newSize))) {
        m_log->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Entry to write into[%s] is invalid", fn,
                   file.Path().c_str());
        return ERROR_INVALID_PARAMETER;
    }
    const uint64_t prevEnd = uint64_t(kDevSigHeaderSize) + header.prevEntrySize;
    if (header.prevEntrySize > kDevMaxEntrySize || header.nextEntrySize > kDevMaxEntrySize ||
        (!prev && prevEnd > file.Size())) {
        m_log->Log(kLogError, ERROR_FILE_CORRUPT, L"%s: Signature[%s] is damaged", fn, file.Path().c_str());
        return ERROR_FILE_CORRUPT;
    }

    // The new file is the old one with the new bytes laid over it, as an
    // in-place rewrite would leave it, but written as a whole.
    std::string image = file.Image();
    auto lay = [&image](uint64_t offset, const void* data, size_t len) {
        if (image.size() < offset + len) image.resize(static_cast<size_t>(offset + len), '\0');
        std::memcpy(image.data() + offset, data, len);
    };
    if (prev) {
        std::string next;
        if (header.nextEntrySize != 0) {
            if (prevEnd + header.nextEntrySize > file.Size()) {
                m_log->Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: Fail to read Next Entry", fn);
                return ERROR_NO_MORE_ITEMS;
            }
            next = file.Image().substr(static_cast<size_t>(prevEnd), header.nextEntrySize);
        }
        header.prevEntrySize = static_cast<uint32_t>(newSize);
        lay(0, &header, sizeof header);
        lay(kDevSigHeaderSize, entry, static_cast<size_t>(newSize));
        if (!next.empty()) lay(kDevSigHeaderSize + newSize, next.data(), next.size());
    } else {
        header.nextEntrySize = static_cast<uint32_t>(newSize);
        lay(0, &header, sizeof header);
        lay(prevEnd, entry, static_cast<size_t>(newSize));
    }
    rc = file.Replace(image);
    if (rc)
        m_log->Log(kLogError, rc, L"%s: Fail to write entry into[%s], bPrev[%d]", fn, file.Path().c_str(),
                   prev ? 1 : 0);
    return rc;
}

DWORD CQorGlintDev::WriteFileEntryEx(const std::wstring& sigPath, const QORGLINT_DEV_ENTRY* entry, BOOL prev) {
    std::unique_ptr<CDevSigFile> file;
    const DWORD rc = CDevSigFile::Open(sigPath, DevSigOpen::WriteExisting, &file);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to open[%s] for writing", L"CQorGlintDev::WriteFileEntryEx",
                   sigPath.c_str());
        return rc;
    }
    return WriteFileEntry(*file, entry, prev);
}

DWORD CQorGlintDev::GetBackupDestHeader(const NET_CONN_INFO* record, QORGLINT_DEV_HEADER* header) {
    static const wchar_t* const fn = L"CQorGlintDev::GetBackupDestHeader";
    if (!record || !header) return ERROR_INVALID_PARAMETER;
    DWORD rc = TryToAccess(record);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Cannot access[%s]", fn, record->szDestPath);
        return rc;
    }
    const std::wstring sig = DevSigPathOf(NetConnField(record->szDestPath));
    std::unique_ptr<CDevSigFile> file;
    rc = CDevSigFile::Open(sig, DevSigOpen::Read, &file);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Cannot open[%s]", fn, sig.c_str());
        return rc;
    }
    rc = ReadFileHeader(*file, header);
    if (rc) m_log->Log(kLogError, rc, L"%s: Cannot read header of[%s]", fn, sig.c_str());
    return rc;
}

// ---- Building and decoding entries --------------------------------------------------

DWORD CQorGlintDev::GetBackupDestEntry(const NET_CONN_INFO* record, QORGLINT_DEV_ENTRY** entry) {
    if (!entry) {
        m_log->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input ppDest is NULL",
                   L"CQorGlintDev::GetBackupDestEntry");
        return ERROR_INVALID_PARAMETER;
    }
    DevEntryPtr block;
    const DWORD rc = GetBackupDestEntry(record, &block);
    *entry = block.release();
    return rc;
}

DWORD CQorGlintDev::GetBackupDestEntry(const NET_CONN_INFO* record, DevEntryPtr* entry) {
    static const wchar_t* const fn = L"CQorGlintDev::GetBackupDestEntry";
    if (!entry || !record || record->szDestPath[0] == L'\0') {
        m_log->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input ppDest is NULL", fn);
        return ERROR_INVALID_PARAMETER;
    }
    entry->reset();
    const std::wstring path = NetConnField(record->szDestPath);
    std::wstring converted;
    GetVolumeGuidPath(path, converted);
    // A decoded path must fit a record field again.
    if (converted.size() >= kNetConnFieldChars) converted = path;
    const std::string pathBytes = plat::ToUtf16LeBytes(converted) + std::string(2, '\0');

    // The credentials, each enciphered with its terminator.
    WipedBytes blobs[3];
    const wchar_t(*fields[3])[kNetConnFieldChars] = {&record->szDomain, &record->szUserName, &record->szPassword};
    for (int i = 0; i < 3; ++i) {
        WipedBytes plain;
        plain.bytes = plat::ToUtf16LeBytes(NetConnField(*fields[i]));
        if (plain.bytes.empty()) continue;
        plain.bytes.append(2, '\0');
        DWORD length = static_cast<DWORD>(plain.bytes.size());
        DWORD cipherSize = length;
        int cr = QxEncryptData(nullptr, &cipherSize, 0);
        if (cr == 0 && cipherSize > kDevMaxCipherBytes) cr = -12;
        if (cr == 0) {
            blobs[i].bytes.assign(cipherSize, '\0');
            std::memcpy(blobs[i].bytes.data(), plain.bytes.data(), length);
            cr = QxEncryptData(reinterpret_cast<BYTE*>(blobs[i].bytes.data()), &length, cipherSize);
            if (cr == 0 && length != cipherSize) cr = -12;
        }
        if (cr != 0) {
            // Which field failed is logged, never its text.
            static const wchar_t* const names[3] = {L"domain", L"user name", L"password"};
            m_log->Log(kLogError, kDevErrEncryption, L"%s: Fail to encrypt %s, cipher error[%d]", fn, names[i], cr);
            return kDevErrEncryption;
        }
    }

    const size_t size =
        kDevEntryFixedSize + pathBytes.size() + blobs[0].bytes.size() + blobs[1].bytes.size() + blobs[2].bytes.size();
    DevEntryPtr block(AllocDevEntry(size));
    if (!block) {
        m_log->Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Cannot allocate memory for QORGLINT_DEV_ENTRY", fn);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    block->linkedDestGuid = kZeroGuid;
    block->driveType = QxGetPathDriveType(path.c_str());
    block->pathBytes = static_cast<uint32_t>(pathBytes.size());
    block->domainBytes = static_cast<uint32_t>(blobs[0].bytes.size());
    block->userBytes = static_cast<uint32_t>(blobs[1].bytes.size());
    block->passwordBytes = static_cast<uint32_t>(blobs[2].bytes.size());
    BYTE* out = reinterpret_cast<BYTE*>(block.get()) + kDevEntryFixedSize;
    std::memcpy(out, pathBytes.data(), pathBytes.size());
    out += pathBytes.size();
    for (const WipedBytes& b : blobs) {
        if (!b.bytes.empty()) std::memcpy(out, b.bytes.data(), b.bytes.size());
        out += b.bytes.size();
    }
    *entry = std::move(block);
    return ERROR_SUCCESS;
}

DWORD CQorGlintDev::GetNetConnFromDestEntry(const QORGLINT_DEV_ENTRY* entry, NET_CONN_INFO* record) {
    static const wchar_t* const fn = L"CQorGlintDev::GetNetConnFromDestEntry";
    if (!entry || !record) return ERROR_INVALID_PARAMETER;
    const uint64_t size = DevEntrySize(*entry);
    if (size > kDevMaxEntrySize || !IsDevEntryWellFormed(entry, static_cast<size_t>(size))) {
        m_log->Log(kLogError, ERROR_FILE_CORRUPT, L"%s: The entry is damaged", fn);
        return ERROR_FILE_CORRUPT;
    }
    const std::wstring path = EntryPath(entry);
    if (path.size() >= kNetConnFieldChars) {
        m_log->Log(kLogError, ERROR_FILENAME_EXCED_RANGE, L"%s: The path in the entry is too long", fn);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    SetNetConnField(record->szDestPath, path);

    struct Field {
        const BYTE* blob;
        uint32_t size;
        wchar_t (*target)[kNetConnFieldChars];
        const wchar_t* failure;
    } fields[3] = {
        {DevEntryDomain(entry), entry->domainBytes, &record->szDomain, L"%s: Fail to Decrypt domain"},
        {DevEntryUser(entry), entry->userBytes, &record->szUserName, L"%s: Fail to Decrypt Username"},
        {DevEntryPassword(entry), entry->passwordBytes, &record->szPassword, L"%s: Fail to decrypt Password"},
    };
    for (const Field& f : fields) {
        if (f.size == 0) continue;
        WipedBytes buffer;
        buffer.bytes.assign(reinterpret_cast<const char*>(f.blob), f.size);
        DWORD length = f.size;
        const int cr = QxDecryptData(reinterpret_cast<BYTE*>(buffer.bytes.data()), &length);
        // The plain text is UTF-16 with its terminator, and fits a record field.
        size_t units = 0;
        bool ok = cr == 0 && length <= f.size && length % 2 == 0;
        if (ok) {
            const BYTE* p = reinterpret_cast<const BYTE*>(buffer.bytes.data());
            while (units * 2 + 1 < length && (p[units * 2] || p[units * 2 + 1])) ++units;
            ok = units < kNetConnFieldChars;
        }
        if (!ok) {
            m_log->Log(kLogError, cr ? kDevErrDecryption : ERROR_INVALID_DATA, f.failure, fn);
            continue;
        }
        wchar_t* target = *f.target;
        const BYTE* p = reinterpret_cast<const BYTE*>(buffer.bytes.data());
        for (size_t i = 0; i < units; ++i) target[i] = static_cast<wchar_t>(plat::LoadLe<uint16_t>(p + 2 * i));
        std::fill(target + units, target + kNetConnFieldChars, L'\0');
    }
    return ERROR_SUCCESS;
}

DWORD CQorGlintDev::GetPrevNextBackupDest(const CDevSigFile& file, NET_CONN_INFO* record, BOOL prev) {
    if (!record) return ERROR_INVALID_PARAMETER;
    DWORD size = 0;
    DWORD rc = ReadFileEntry(file, nullptr, 0, &size, prev);
    if (rc != ERROR_INSUFFICIENT_BUFFER) return rc;  // 0: no such entry, the record stays as it was
    DevEntryPtr block(AllocDevEntry(size));
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    rc = ReadFileEntry(file, reinterpret_cast<BYTE*>(block.get()), size, &size, prev);
    if (rc) return rc;
    ZeroNetConnInfo(*record);
    return GetNetConnFromDestEntry(block.get(), record);
}

// ---- Questions about a signature ------------------------------------------------------

BOOL CQorGlintDev::IsBackupDev(const wchar_t* folder) {
    if (!folder || !*folder) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    QORGLINT_DEV_HEADER header;
    DWORD rc = ReadHeaderOfFile(DevSigPathOf(folder), &header);
    if (!rc && !IsValidHeader(header)) rc = kDevErrNotSignature;
    SetLastError(rc);
    return rc == ERROR_SUCCESS;
}

BOOL CQorGlintDev::IsDestInBackupChain(const std::wstring& sigPath) {
    QORGLINT_DEV_HEADER header;
    const DWORD rc = ReadHeaderOfFile(sigPath, &header);
    if (rc) {
        SetLastError(rc);
        return FALSE;
    }
    return header.prevEntrySize != 0 || header.nextEntrySize != 0;
}

BOOL CQorGlintDev::CheckNextPrevExist(const std::wstring& sigPath, BOOL prev) {
    QORGLINT_DEV_HEADER header;
    const DWORD rc = ReadHeaderOfFile(sigPath, &header);
    if (rc) {
        SetLastError(rc);
        return FALSE;
    }
    return (prev ? header.prevEntrySize : header.nextEntrySize) != 0;
}

BOOL CQorGlintDev::CheckFileExist(const std::wstring& path) {
    std::wstring p = path;
    if (p.size() == 48 && p.compare(0, 10, L"\\\\?\\Volume") == 0) p += L'\\';
    if (!p.empty() && GetFileAttributesW(p) != INVALID_FILE_ATTRIBUTES) return TRUE;
    const DWORD err = p.empty() ? static_cast<DWORD>(ERROR_INVALID_PARAMETER) : GetLastError();
    LUID logon{};
    GetLogonId(&logon);
    m_log->Log(kLogError, err, L"%s: Cannot access[%s], logon sess[%d:%d]", L"CQorGlintDev::CheckFileExist",
               path.c_str(), static_cast<int>(logon.HighPart), static_cast<int>(logon.LowPart));
    SetLastError(err);
    return FALSE;
}

// ---- The volume-GUID form of stored paths ---------------------------------------------------

DWORD CQorGlintDev::GetVolumeGuidPath(const std::wstring& path, std::wstring& converted) {
    static const wchar_t* const fn = L"CQorGlintDev::GetVolumeGuidPath";
    converted = path;
    if (!CheckFileExist(path)) {
        const DWORD err = GetLastError();
        m_log->Log(kLogError, err, L"%s: Cannot access input path[%s]", fn, path.c_str());
        return err;
    }
    const UINT type = GetDriveTypeW(WithFinalBackslash(path).c_str());
    if (type == DRIVE_REMOTE) return ERROR_SUCCESS;
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) {
        m_log->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Drive type for input path[%s] is %d", fn, path.c_str(),
                   static_cast<int>(type));
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring mountPoint;
    DWORD rc = plat::GetVolumePathName(path, &mountPoint);
    if (rc) {
        m_log->Log(kLogVerbose, rc, L"%s: Fail to GetVolumePathNameW[%s]", fn, path.c_str());
        return ERROR_SUCCESS;
    }
    if (!EndsWithSeparator(mountPoint)) mountPoint += L'\\';
    wchar_t volumeName[MAX_PATH] = {};
    if (!GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), volumeName, MAX_PATH)) {
        m_log->Log(kLogVerbose, GetLastError(), L"%s: Fail to GetVolumeNameForVolumeMountPointW[%s]", fn,
                   mountPoint.c_str());
        return ERROR_SUCCESS;
    }
    std::wstring rest;
    const size_t at = path.find(mountPoint);
    if (at != std::wstring::npos) {
        rest = path.substr(at + mountPoint.size());
    } else if (path + mountPoint.back() != mountPoint) {
        // The mount point is not spelled as in the path (another case): keep the path.
        m_log->Log(kLogVerbose, 0, L"%s: Mount point[%s] is not part of[%s]", fn, mountPoint.c_str(), path.c_str());
        return ERROR_SUCCESS;
    }
    const std::wstring candidate = WithFinalBackslash(volumeName) + rest;
    if (!SameFile(candidate, path)) {
        m_log->Log(kLogVerbose, 0, L"%s: Volume path[%s] does not lead to[%s], keep it", fn, candidate.c_str(),
                   path.c_str());
        return ERROR_SUCCESS;
    }
    converted = candidate;
    return ERROR_SUCCESS;
}

DWORD CQorGlintDev::GetPathFromVolumeGuidPath(const std::wstring& stored, std::wstring& path) {
    static const wchar_t* const fn = L"CQorGlintDev::GetPathFromVolumeGuidPath";
    path.clear();
    if (!CheckFileExist(stored)) {
        const DWORD err = GetLastError();
        m_log->Log(kLogError, err, L"%s: Cannot access input path[%s]", fn, stored.c_str());
        return err;
    }
    const UINT type = GetDriveTypeW(WithFinalBackslash(stored).c_str());
    if (type == DRIVE_REMOTE) {
        path = stored;
        return ERROR_SUCCESS;
    }
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) {
        m_log->Log(kLogError, 0, L"%s: Drive type for volume path[%s] is %d", fn, stored.c_str(),
                   static_cast<int>(type));
        path = stored;
        return ERROR_SUCCESS;
    }
    if (stored.compare(0, 4, L"\\\\?\\") != 0) {
        m_log->Log(kLogVerbose, 0, L"%s: Input volume path[%s] is not a volume GUID path", fn, stored.c_str());
        path = stored;
        return ERROR_SUCCESS;
    }
    std::wstring volume;
    const DWORD rc = plat::GetVolumePathName(stored, &volume);
    if (rc) {
        // Left as stored, which the files layer still reaches.
        m_log->Log(kLogVerbose, rc, L"%s: Fail to GetVolumePathNameW[%s]", fn, stored.c_str());
        path = stored;
        return ERROR_SUCCESS;
    }
    const std::wstring rest = stored.size() > volume.size() ? stored.substr(volume.size()) : std::wstring();
    if (EndsWithSeparator(volume)) volume.pop_back();
    auto it = m_driveMap.find(volume);
    if (it == m_driveMap.end()) {
        it = std::find_if(m_driveMap.begin(), m_driveMap.end(),
                          [&volume](const auto& kv) { return plat::EqualsNoCase(kv.first, volume); });
    }
    path = stored;
    if (it != m_driveMap.end() && SameFile(it->second + rest, stored)) path = it->second + rest;
    return ERROR_SUCCESS;
}

// ---- Making and linking signatures -----------------------------------------------------------

DWORD CQorGlintDev::CreateBackupDevSig(const std::wstring& folder, DWORD jobFlag, const std::wstring& displayPath) {
    static const wchar_t* const fn = L"CQorGlintDev::CreateBackupDevSig";
    const std::wstring shown = displayPath.empty() ? folder : displayPath;
    const std::wstring sig = DevSigPathOf(folder);
    m_log->Log(kLogInfo, 0, L"%s: Init BackupDestination[%s]", fn, shown.c_str());

    bool exists = IsBackupDev(folder.c_str()) != FALSE;
    if (!exists) {
        uint64_t size = 0;
        if (plat::GetFileSize64(sig, &size) == ERROR_SUCCESS && size != 0) {
            // Another job preparing this folder at the same time may have made
            // the signature since the look above: only a file that is still
            // not a valid signature is damaged. A damaged signature still
            // carries the folder's identity for its neighbours: it is
            // reported, never replaced by a new one.
            exists = IsBackupDev(folder.c_str()) != FALSE;
            if (!exists) {
                m_log->Log(kLogError, ERROR_FILE_CORRUPT, L"%s: Signature file[%s] is damaged, it is not replaced", fn,
                           sig.c_str());
                return ERROR_FILE_CORRUPT;
            }
        }
    }
    if (exists) {
        m_log->Log(kLogInfo, 0, L"%s: Signature file[%s] already exists", fn, sig.c_str());
        if (IsDestInBackupChain(sig) && CheckNextPrevExist(sig, FALSE)) {
            m_log->Log(
                kLogError, QXERR_DEST_ALREADY_IN_CHAIN,
                L"%s: Backup destination[%s] is already in a backup chain, cannot backup data into this destination",
                fn, shown.c_str());
            WriteActivity(2, kActivityDestInChain, shown);
            return QXERR_DEST_ALREADY_IN_CHAIN;
        }
    }
    if (CheckDestContainBackup(folder.c_str())) {
        m_log->Log(kLogInfo, 0,
                   L"%s: Destinatoin[%s] already contains former backup, session number will continues based on the "
                   L"old sessions",
                   fn, shown.c_str());
        if (jobFlag) WriteActivity(1, kActivityDestHasBackups, shown);
    }
    if (exists) {
        m_log->Log(kLogInfo, 0, L"%s: Use former backup destination[%s], need not create new sig file", fn,
                   shown.c_str());
        return ERROR_SUCCESS;
    }

    std::unique_ptr<CDevSigFile> file;
    DWORD rc = CDevSigFile::Open(sig, DevSigOpen::WriteOpenOrCreate, &file);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to CreateFileW[%s]", fn, sig.c_str());
        return rc;
    }
    if (file->Size() != 0) {
        // Another process made it in the meantime.
        QORGLINT_DEV_HEADER existing;
        if (ReadFileHeader(*file, &existing) == ERROR_SUCCESS && IsValidHeader(existing)) {
            m_log->Log(kLogInfo, 0, L"%s: Use former backup destination[%s], need not create new sig file", fn,
                       shown.c_str());
            return ERROR_SUCCESS;
        }
        m_log->Log(kLogError, ERROR_FILE_CORRUPT, L"%s: Signature file[%s] is damaged, it is not replaced", fn,
                   sig.c_str());
        return ERROR_FILE_CORRUPT;
    }
    QORGLINT_DEV_HEADER header{};
    if (const DWORD started = StartHeader(*m_log, fn, &header)) return started;
    return WriteFileHeader(*file, header);
}

DWORD CQorGlintDev::UpdateBackupDevSig(const QORGLINT_DEV_ENTRY* current, const QORGLINT_DEV_ENTRY* former) {
    static const wchar_t* const fn = L"CQorGlintDev::UpdateBackupDevSig";
    if (!current || !former) {
        m_log->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input parameter is invalid", fn);
        return ERROR_INVALID_PARAMETER;
    }
    for (const QORGLINT_DEV_ENTRY* e : {current, former}) {
        const uint64_t size = DevEntrySize(*e);
        if (size > kDevMaxEntrySize || !IsDevEntryWellFormed(e, static_cast<size_t>(size))) {
            m_log->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input parameter is invalid", fn);
            return ERROR_INVALID_PARAMETER;
        }
    }
    const std::wstring curFolder = EntryPath(current);
    const std::wstring formerFolder = EntryPath(former);
    m_log->Log(kLogInfo, 0, L"%s: UpdateBackupDevSig[%s, %s]", fn, curFolder.c_str(), formerFolder.c_str());
    if (plat::EqualsNoCase(WithFinalBackslash(curFolder), WithFinalBackslash(formerFolder))) {
        m_log->Log(kLogError, ERROR_INVALID_PARAMETER,
                   L"%s: Input parameters new destination[%s] is the same as old destination", fn, curFolder.c_str());
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring curSig = DevSigPathOf(curFolder);
    const std::wstring formerSig = DevSigPathOf(formerFolder);
    if (!IsBackupDev(formerFolder.c_str())) {
        m_log->Log(kLogError, GetLastError(), L"%s: Cannot access Signature file[%s] under former backup destination",
                   fn, formerSig.c_str());
        return QXERR_FORMER_DEST_NO_SIG;
    }
    if (IsBackupDev(curFolder.c_str())) {
        m_log->Log(kLogInfo, 0, L"%s: current[%s] is already initialized", fn, curFolder.c_str());
        if (IsDestInBackupChain(curSig)) {
            m_log->Log(kLogError, QXERR_DEST_ALREADY_IN_CHAIN,
                       L"%s: The current destination[%s] is already in a backup chain, cannot                          "
                       L"       backup data into this destination",
                       fn, curFolder.c_str());
            WriteActivity(2, kActivityDestInChain, curFolder);
            return QXERR_DEST_ALREADY_IN_CHAIN;
        }
        return ERROR_SUCCESS;
    }

    std::unique_ptr<CDevSigFile> curFile, formerFile;
    DWORD rc = CDevSigFile::Open(curSig, DevSigOpen::WriteOpenOrCreate, &curFile);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to CreateFileW[%s]", fn, curSig.c_str());
        return rc;
    }
    rc = CDevSigFile::Open(formerSig, DevSigOpen::WriteExisting, &formerFile);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to CreateFileW[%s]", fn, formerSig.c_str());
        return rc;
    }

    QORGLINT_DEV_HEADER formerHeader;
    rc = ReadFileHeader(*formerFile, &formerHeader);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to ReadFileHeader for former destination folder", fn);
        return rc;
    }

    // The former folder's successor stays in the linking only while it still
    // points back at the former folder.
    DevEntryPtr successorEntry;
    std::unique_ptr<CDevSigFile> successorFile;
    if (formerHeader.nextEntrySize != 0) {
        DWORD size = 0;
        rc = ReadFileEntry(*formerFile, nullptr, 0, &size, FALSE);
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            successorEntry.reset(AllocDevEntry(size));
            rc = successorEntry
                     ? ReadFileEntry(*formerFile, reinterpret_cast<BYTE*>(successorEntry.get()), size, &size, FALSE)
                     : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
        }
        if (rc) {
            m_log->Log(kLogError, rc, L"%s: Fail to Read next entry for older destination", fn);
            return rc;
        }
        const std::wstring successorFolder = EntryPath(successorEntry.get());
        const std::wstring successorSig = DevSigPathOf(successorFolder);
        plat::FileInfo a, b;
        const bool sameAsCurrent = plat::Fs().GetInfo(successorFolder, &a) == ERROR_SUCCESS &&
                                   plat::Fs().GetInfo(curFolder, &b) == ERROR_SUCCESS && a.device == b.device &&
                                   a.inode == b.inode;
        QORGLINT_DEV_HEADER successorHeader;
        DevEntryPtr successorPrev;
        if (sameAsCurrent) {
            successorEntry.reset();
        } else if ((rc = CDevSigFile::Open(successorSig, DevSigOpen::WriteExisting, &successorFile)) != 0) {
            m_log->Log(kLogWarning, rc, L"%s: Cannot read signature file[%s], this may not be an error", fn,
                       successorSig.c_str());
            successorEntry.reset();
        } else if ((rc = ReadFileHeader(*successorFile, &successorHeader)) != 0 || !IsValidHeader(successorHeader)) {
            m_log->Log(kLogWarning, rc, L"%s: Cannot get header for Old next entry", fn);
            successorEntry.reset();
        } else {
            DWORD prevSize = 0;
            rc = ReadFileEntry(*successorFile, nullptr, 0, &prevSize, TRUE);
            if (rc == ERROR_INSUFFICIENT_BUFFER) {
                successorPrev.reset(AllocDevEntry(prevSize));
                rc = successorPrev ? ReadFileEntry(*successorFile, reinterpret_cast<BYTE*>(successorPrev.get()),
                                                   prevSize, &prevSize, TRUE)
                                   : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
            } else if (rc == ERROR_SUCCESS) {
                rc = ERROR_NOT_FOUND;  // no Prev entry at all
            }
            if (rc) {
                m_log->Log(kLogWarning, rc, L"%s: Cannot get prev entry for old next, this may not be an error", fn);
                successorEntry.reset();
            } else if (successorPrev->linkedDestGuid != formerHeader.destGuid) {
                m_log->Log(kLogInfo, 0, L"%s: Old next destination[%s] no longer follows the former destination", fn,
                           successorFolder.c_str());
                successorEntry.reset();
            }
        }
        if (!successorEntry) successorFile.reset();
    }

    QORGLINT_DEV_HEADER curHeader{};
    if (curFile->Size() == 0) {
        if (const DWORD started = StartHeader(*m_log, fn, &curHeader)) return started;
    } else if (ReadFileHeader(*curFile, &curHeader) != ERROR_SUCCESS || !IsValidHeader(curHeader)) {
        m_log->Log(kLogError, ERROR_FILE_CORRUPT, L"%s: Signature file[%s] is damaged, it is not replaced", fn,
                   curSig.c_str());
        return ERROR_FILE_CORRUPT;
    }

    DevEntryPtr newPrev = CopyEntryWithGuid(former, formerHeader.destGuid);
    DevEntryPtr newNext = CopyEntryWithGuid(current, curHeader.destGuid);
    if (!newPrev || !newNext) return ERROR_NOT_ENOUGH_MEMORY;

    // The current folder's whole signature in one write: a crash leaves it
    // either without a signature (linking starts again) or fully linked.
    const size_t prevSize = static_cast<size_t>(DevEntrySize(*newPrev));
    const size_t nextSize = successorEntry ? static_cast<size_t>(DevEntrySize(*successorEntry)) : 0;
    curHeader.prevEntrySize = static_cast<uint32_t>(prevSize);
    curHeader.nextEntrySize = static_cast<uint32_t>(nextSize);
    std::string image(kDevSigHeaderSize + prevSize + nextSize, '\0');
    std::memcpy(image.data(), &curHeader, kDevSigHeaderSize);
    std::memcpy(image.data() + kDevSigHeaderSize, newPrev.get(), prevSize);
    if (successorEntry) std::memcpy(image.data() + kDevSigHeaderSize + prevSize, successorEntry.get(), nextSize);
    rc = curFile->Replace(image);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Fail to WriteFileHeader for current destination", fn);
        return rc;
    }
    if (successorFile) {
        const DWORD src = WriteFileEntry(*successorFile, newNext.get(), TRUE);
        if (src) m_log->Log(kLogError, src, L"%s: Fail to write prev entry for old next destination", fn);
    }
    rc = WriteFileEntry(*formerFile, newNext.get(), FALSE);
    if (rc) m_log->Log(kLogError, rc, L"%s: Fail to WriteFileEntry Next for former destination", fn);
    return rc;
}
