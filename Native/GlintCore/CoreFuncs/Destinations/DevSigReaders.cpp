#include "Destinations/DevSigReaders.h"

#include <cstring>
#include <new>
#include <string>

#include "CoreFuncsMain.h"
#include "Destinations/DevSigFile.h"
#include "Destinations/DevSigFormat.h"
#include "Errors.h"
#include "Helpers.h"
#include "HostServices/DataCipher.h"
#include "HostServices/DriveTypes.h"
#include "Secret.h"
#include "Text.h"
#include "Volumes.h"

namespace {

constexpr DWORD kInvalidArg = 0x80070057;

void WipeString(std::wstring& s) { plat::WipeSecret(s); }

void WipeBytes(std::string& s) { plat::WipeSecret(s); }

// UTF-16LE bytes up to the first terminator (or their end).
std::wstring TextUpToNul(const BYTE* bytes, size_t size) {
    std::wstring text = plat::FromUtf16LeBytes(bytes, size & ~size_t(1));
    const size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos) text.resize(nul);
    return text;
}

// Deciphers one credential blob; false when it does not decipher.
bool DecryptField(const BYTE* blob, uint32_t size, std::wstring* out) {
    std::string buffer(reinterpret_cast<const char*>(blob), size);
    DWORD length = size;
    const int rc = QxDecryptData(reinterpret_cast<BYTE*>(buffer.data()), &length);
    const bool ok = rc == 0 && length <= size;
    if (ok) *out = TextUpToNul(reinterpret_cast<const BYTE*>(buffer.data()), length);
    WipeBytes(buffer);
    return ok;
}

// Enciphers text with its terminator; false (logged by the caller) on failure.
enum class EncryptResult { Ok, SizeQueryFailed, EncryptFailed };
EncryptResult EncryptField(const std::wstring& text, std::string* blob) {
    std::string plain = plat::ToUtf16LeBytes(text);
    plain.append(2, '\0');
    DWORD size = static_cast<DWORD>(plain.size());
    if (QxEncryptData(nullptr, &size, 0) != 0 || size < plain.size()) {
        WipeBytes(plain);
        return EncryptResult::SizeQueryFailed;
    }
    blob->assign(size, '\0');
    std::memcpy(blob->data(), plain.data(), plain.size());
    DWORD length = static_cast<DWORD>(plain.size());
    WipeBytes(plain);
    if (QxEncryptData(reinterpret_cast<BYTE*>(blob->data()), &length, size) != 0 || length != size) {
        WipeBytes(*blob);
        return EncryptResult::EncryptFailed;
    }
    return EncryptResult::Ok;
}

bool FitsRecord(const BKDEV_ENTRY& e) {
    return e.path.size() < kNetConnFieldChars && e.domain.size() < kNetConnFieldChars &&
           e.user.size() < kNetConnFieldChars && e.password.size() < kNetConnFieldChars;
}

// A neighbour's entry speaks for the destination only while it links back
// to it: after the neighbour was linked to another folder, its entry holds
// that folder's path and credentials.
bool PointsBackAt(const BKDEV_ENTRY& e, const BKDEV_SIG_INFO& own, const GUID& neighbour, CModuleLog& log) {
    if (e.linkedDestGuid != own.destGuid) {
        std::wstring linked, ownGuid;
        GuidToWStr(e.linkedDestGuid, linked);
        GuidToWStr(own.destGuid, ownGuid);
        std::wstring neighbourGuid;
        GuidToWStr(neighbour, neighbourGuid);
        log.Log(kLogWarning, 0, L"QxGetBKInfo : The entry of destination {%s} links to {%s}, not to {%s}.",
                neighbourGuid.c_str(), linked.c_str(), ownGuid.c_str());
        return false;
    }
    return FitsRecord(e);
}

void FillRecord(const BKDEV_ENTRY& e, NET_CONN_INFO* info) {
    SetNetConnField(info->szDestPath, e.path);
    SetNetConnField(info->szDomain, e.domain);
    SetNetConnField(info->szUserName, e.user);
    SetNetConnField(info->szPassword, e.password);
}

}  // namespace

void BKDEV_ENTRY::Clear() {
    linkedDestGuid = GUID{};
    driveType = 0;
    path.clear();
    WipeString(domain);
    WipeString(user);
    WipeString(password);
}

void BKDEV_SIG_INFO::Clear() {
    kindGuid = GUID{};
    destGuid = GUID{};
    prevEntrySize = 0;
    nextEntrySize = 0;
    prevEntry.Clear();
    nextEntry.Clear();
}

// ---- CBKDevInfo ---------------------------------------------------------------------

CBKDevInfo::CBKDevInfo(const BYTE* stored, size_t storedSize) {
    if (stored) InitBKDevEntry(stored, storedSize);
}

CBKDevInfo::~CBKDevInfo() {
    FreeStored();
    entry_.Clear();
}

void CBKDevInfo::FreeStored() {
    if (stored_) std::memset(stored_.get(), 0, storedSize_);
    stored_.reset();
    storedSize_ = 0;
}

DWORD CBKDevInfo::InitBKDevEntry(const BYTE* stored, size_t storedSize) {
    FreeStored();
    entry_.Clear();
    if (!stored) return ERROR_SUCCESS;
    // The sizes inside the entry come from a file: the entry must lie within
    // the bytes read for it, with a terminated path.
    QORGLINT_DEV_ENTRY head{};
    if (storedSize >= sizeof head) std::memcpy(&head, stored, sizeof head);
    if (!IsDevEntryWellFormed(stored, storedSize)) {
        CfLog().Log(kLogError, ERROR_FILE_CORRUPT, L"CBKDevInfo::InitBKDevEntry : Entry data is damaged. (%u bytes)",
                    static_cast<unsigned>(storedSize));
        return ERROR_FILE_CORRUPT;
    }
    const size_t size = static_cast<size_t>(DevEntrySize(head));
    stored_.reset(new BYTE[size]);
    std::memcpy(stored_.get(), stored, size);
    storedSize_ = size;

    entry_.linkedDestGuid = head.linkedDestGuid;
    entry_.driveType = head.driveType;
    const BYTE* p = stored_.get() + kDevEntryFixedSize;
    if (head.pathBytes) entry_.path = TextUpToNul(p, head.pathBytes);
    p += head.pathBytes;
    struct Field {
        uint32_t size;
        std::wstring* out;
        const wchar_t* failure;
    } fields[3] = {
        {head.domainBytes, &entry_.domain, L"CBKDevInfo::InitBKDevEntry : Failed to decrypt domain information."},
        {head.userBytes, &entry_.user, L"CBKDevInfo::InitBKDevEntry : Failed to decrypt user name information."},
        {head.passwordBytes, &entry_.password,
         L"CBKDevInfo::InitBKDevEntry : Failed to decrypt user password information."},
    };
    for (const Field& f : fields) {
        if (f.size && !DecryptField(p, f.size, f.out)) {
            CfLog().LogText(kLogError, 0, f.failure);
            f.out->clear();
        }
        p += f.size;
    }
    return ERROR_SUCCESS;
}

const BYTE* CBKDevInfo::InitBKDevEntry(const BKDEV_ENTRY& entry) {
    FreeStored();
    entry_.Clear();
    entry_ = entry;
    const std::string path = plat::ToUtf16LeBytes(entry.path) + std::string(2, '\0');
    std::string blobs[3];
    const std::wstring* texts[3] = {&entry.domain, &entry.user, &entry.password};
    static const wchar_t* const failures[3] = {
        L"CBKDevInfo::InitBKDevEntry : Failed to encrypt domain information.",
        L"CBKDevInfo::InitBKDevEntry : Failed to encrypt user name information.",
        L"CBKDevInfo::InitBKDevEntry : Failed to encrypt user password information.",
    };
    for (int i = 0; i < 3; ++i) {
        const EncryptResult r = EncryptField(*texts[i], &blobs[i]);
        if (r == EncryptResult::Ok) continue;
        CfLog().LogText(kLogError, 0,
                        r == EncryptResult::SizeQueryFailed
                            ? L"CBKDevInfo::InitBKDevEntry: Failed to get encryption buffer size."
                            : failures[i]);
        for (std::string& b : blobs) WipeBytes(b);
        return nullptr;
    }
    const size_t size = kDevEntryFixedSize + path.size() + blobs[0].size() + blobs[1].size() + blobs[2].size();
    if (path.size() > kDevMaxPathBytes || size > kDevMaxEntrySize) {
        CfLog().LogText(kLogError, ERROR_FILENAME_EXCED_RANGE, L"CBKDevInfo::InitBKDevEntry : Entry is too large.");
        for (std::string& b : blobs) WipeBytes(b);
        return nullptr;
    }
    std::unique_ptr<BYTE[]> block(new BYTE[size]());
    QORGLINT_DEV_ENTRY head{};
    head.linkedDestGuid = entry.linkedDestGuid;
    head.driveType = entry.driveType;
    head.pathBytes = static_cast<uint32_t>(path.size());
    head.domainBytes = static_cast<uint32_t>(blobs[0].size());
    head.userBytes = static_cast<uint32_t>(blobs[1].size());
    head.passwordBytes = static_cast<uint32_t>(blobs[2].size());
    std::memcpy(block.get(), &head, sizeof head);
    BYTE* p = block.get() + kDevEntryFixedSize;
    std::memcpy(p, path.data(), path.size());
    p += path.size();
    for (std::string& b : blobs) {
        std::memcpy(p, b.data(), b.size());
        p += b.size();
        WipeBytes(b);
    }
    stored_ = std::move(block);
    storedSize_ = size;
    return stored_.get();
}

// ---- CBKDevSigMgr ----------------------------------------------------------------------

CBKDevSigMgr::~CBKDevSigMgr() { info_.Clear(); }

DWORD CBKDevSigMgr::ParseDevSig(const wchar_t* dest, const wchar_t* domain, const wchar_t* user,
                                const wchar_t* password) {
    NET_CONN_INFO conn;
    ZeroNetConnInfo(conn);
    if (dest) SetNetConnField(conn.szDestPath, dest);
    if (domain) SetNetConnField(conn.szDomain, domain);
    if (user) SetNetConnField(conn.szUserName, user);
    if (password) SetNetConnField(conn.szPassword, password);
    const DWORD rc = ParseDevSig(conn);
    ZeroNetConnInfo(conn);
    return rc;
}

DWORD CBKDevSigMgr::ParseDevSig(const NET_CONN_INFO& conn) {
    CModuleLog& log = CfLog();
    const std::wstring dest = NetConnField(conn.szDestPath);
    if (dest.empty()) {
        log.LogText(kLogError, kInvalidArg, L"CBKDevSigMgr::ParseDevSig: Invalid backup destination parameter.");
        return kInvalidArg;
    }
    const std::wstring sig =
        !dest.empty() && dest.back() == L'\\' ? dest + kDevSigFileName : dest + L"\\" + kDevSigFileName;
    std::unique_ptr<CDevSigFile> file;
    DWORD rc = CDevSigFile::Open(sig, DevSigOpen::Read, &file);
    if (rc) {
        log.Log(kLogError, rc, L"CBKDevSigMgr::ParseDevSig : Unable to open %s.", sig.c_str());
        return rc;
    }
    info_.Clear();

    QORGLINT_DEV_HEADER header{};
    size_t done = 0;
    (void)file->ReadAt(0, &header, sizeof header, &done);  // a failed read leaves done short: reported below
    if (done < sizeof header) {
        log.Log(kLogError, kDevErrNotSignature, L"CBKDevSigMgr::ParseDevSig : Header length is unexpected. (%u != %u).",
                static_cast<unsigned>(done), static_cast<unsigned>(sizeof header));
        return kDevErrNotSignature;
    }
    if (header.kindGuid != kDevSigKindGuid) {
        log.Log(kLogError, kDevErrNotSignature,
                L"CBKDevSigMgr::ParseDevSig: Invalid backup destination, header GUID unmatched. (Path=[%s])",
                sig.c_str());
        return kDevErrNotSignature;
    }
    info_.kindGuid = header.kindGuid;
    info_.destGuid = header.destGuid;
    info_.prevEntrySize = header.prevEntrySize;
    info_.nextEntrySize = header.nextEntrySize;

    // Each entry is read whole (never more than an entry can be) and converted;
    // a bad Prev entry does not keep the Next entry from being read.
    auto readEntry = [&](uint64_t offset, DWORD size, BKDEV_ENTRY* out, const wchar_t* shortFormat) -> DWORD {
        const size_t want = size > kDevMaxEntrySize ? kDevMaxEntrySize + 1 : size;
        std::string bytes(want, '\0');
        size_t got = 0;
        (void)file->ReadAt(offset, bytes.data(), want, &got);  // a failed read leaves got short: reported below
        if (got != size) {
            log.Log(kLogError, kDevErrNotSignature, shortFormat, static_cast<unsigned>(got),
                    static_cast<unsigned>(size));
            return kDevErrNotSignature;
        }
        CBKDevInfo converted(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
        if (converted.StoredSize() == 0) return kDevErrNotSignature;
        *out = converted.Entry();
        return ERROR_SUCCESS;
    };
    DWORD result = ERROR_SUCCESS;
    if (header.prevEntrySize) {
        rc = readEntry(kDevSigHeaderSize, header.prevEntrySize, &info_.prevEntry,
                       L"CBKDevSigMgr::ParseDevSig: Previous entry data length is unexpected. (%u != %u).");
        if (rc) result = rc;
    }
    if (header.nextEntrySize) {
        rc = readEntry(uint64_t(kDevSigHeaderSize) + header.prevEntrySize, header.nextEntrySize, &info_.nextEntry,
                       L"CBKDevSigMgr::ParseDevSig: Next entry data length is unexpected. (%u != %u).");
        if (rc) result = rc;
    }
    return result;
}

// ---- Exports ------------------------------------------------------------------------------

extern "C" DWORD QxGetBKDevSig(BKDEV_SIG_INFO* info, const wchar_t* dest) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!dest || !info) {
            CfLog().LogText(kLogError, kInvalidArg, L"QxGetBKDevSig : Invalid backup destination path.");
            return kInvalidArg;
        }
        CBKDevSigMgr mgr;
        const DWORD rc = mgr.ParseDevSig(dest, nullptr, nullptr, nullptr);
        if (rc == ERROR_SUCCESS) {
            *info = mgr.SigInfo();
        } else {
            CfLog().Log(kLogError, rc, L"QxGetBKDevSig : Failed to parse backupdev.sig under %s.", dest);
        }
        return rc;
    });
}

extern "C" DWORD QxGetBKInfo(NET_CONN_INFO* info, const wchar_t* dest) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        CModuleLog& log = CfLog();
        if (!dest || !info) {
            log.LogText(kLogError, kInvalidArg, L"QxGetBKInfo : Invalid backup destination path.");
            return kInvalidArg;
        }
        if (QxGetPathDriveType(dest) != DRIVE_REMOTE) {
            log.Log(kLogVerbose, 0, L"QxGetBKInfo : Local destination: %s.", dest);
            SetNetConnField(info->szDestPath, dest);
            return ERROR_SUCCESS;
        }
        BKDEV_SIG_INFO own;
        DWORD rc = QxGetBKDevSig(&own, dest);
        if (rc) {
            log.Log(kLogError, rc, L"QxGetBKInfo : Failed to get backupdev.sig under %s.", dest);
            return rc;
        }
        // The neighbours' entries that point back here hold this folder's credentials.
        if (!own.prevEntry.path.empty()) {
            BKDEV_SIG_INFO prev;
            rc = QxGetBKDevSig(&prev, own.prevEntry.path.c_str());
            if (rc) {
                log.Log(kLogError, rc, L"QxGetBKInfo : Failed to get previous backupdev.sig under %s.",
                        own.prevEntry.path.c_str());
            } else if (!prev.nextEntry.path.empty() && PointsBackAt(prev.nextEntry, own, prev.destGuid, log)) {
                FillRecord(prev.nextEntry, info);
                prev.Clear();
                own.Clear();
                return ERROR_SUCCESS;
            } else {
                log.Log(kLogError, 0, L"QxGetBKInfo : Failed to get next backupdev.sig under %s.",
                        own.prevEntry.path.c_str());
            }
            prev.Clear();
        }
        if (!own.nextEntry.path.empty()) {
            BKDEV_SIG_INFO next;
            rc = QxGetBKDevSig(&next, own.nextEntry.path.c_str());
            if (rc == ERROR_SUCCESS && !next.prevEntry.path.empty() &&
                PointsBackAt(next.prevEntry, own, next.destGuid, log)) {
                FillRecord(next.prevEntry, info);
                next.Clear();
                own.Clear();
                return ERROR_SUCCESS;
            }
            log.Log(kLogError, rc, L"QxGetBKInfo : Failed to get next backupdev.sig under %s.",
                    own.nextEntry.path.c_str());
            next.Clear();
        }
        own.Clear();
        log.Log(kLogVerbose, QXERR_REMOTE_DEST_INFO_NOT_FOUND,
                L"Unable to find backup destination information when there is only one remote destination. (%s).",
                dest);
        return QXERR_REMOTE_DEST_INFO_NOT_FOUND;
    });
}
