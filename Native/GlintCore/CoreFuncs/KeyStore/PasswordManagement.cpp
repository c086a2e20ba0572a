#include "KeyStore/PasswordManagement.h"

#include <bit>
#include <cstring>
#include <cwchar>

#include "CoreFuncsMain.h"
#include "Secret.h"
#include "Text.h"

static_assert(std::endian::native == std::endian::little, "the store's numbers are written as they lie in memory");

namespace {

// Internal answers of Load, both reported as -7.
constexpr LONG kLoadDamaged = -70;
constexpr LONG kLoadKeyFailed = -71;

template <class T>
T GetAt(const BYTE* p, size_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

template <class T>
void PutAt(BYTE* p, size_t offset, T v) {
    std::memcpy(p + offset, &v, sizeof v);
}

void WipeText(std::wstring& s) {
    plat::WipeSecret(s.data(), s.size() * sizeof(wchar_t));
    s.clear();
}

void WipeBytes(std::string& s) { plat::WipeSecret(s.data(), s.size()); }

[[noreturn]] void Fail(LONG code, DWORD hostError = 0) { throw CPasswordManagementException{code, hostError}; }

plat::OpenMode ExclusiveMode(plat::Disposition d) {
    plat::OpenMode m = plat::OpenMode::ReadWrite(d);
    m.share = 0;
    m.permissions = 0600;
    return m;
}

}  // namespace

std::wstring KeyStoreTempPath(const std::wstring& store) { return store + L".tmp"; }
std::wstring KeyStoreBackupPath(const std::wstring& store) { return store + L".bak"; }

// ---- PasswordManagementImpl ---------------------------------------------------------------------

PasswordManagementImpl::PasswordManagementImpl(const std::wstring& path, const std::wstring& user,
                                               const std::wstring& password, const std::vector<BYTE>* protectedKey,
                                               Mode mode)
    : path_(path), user_(user), password_(password), mkm_(new CMasterKeyManager(user, password)) {
    Open(protectedKey, mode);
}

PasswordManagementImpl::~PasswordManagementImpl() {
    for (Entry& e : index_) WipeText(e.password);
    WipeText(password_);
}

const std::vector<BYTE>& PasswordManagementImpl::ProtectedKey() const { return mkm_->ProtectedKey(); }

void PasswordManagementImpl::Open(const std::vector<BYTE>* protectedKey, Mode mode) {
    static const wchar_t* const fn = L"PasswordManagementImpl::Open";
    if (protectedKey || mode == Mode::CreateFresh) {
        CreateNew(path_, protectedKey);
        return;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD rc = plat::Fs().Open(path_, ExclusiveMode(plat::Disposition::OpenExisting), &file_);
        if ((rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) && mode == Mode::OpenOrCreate && attempt == 0) {
            // A new store is written whole beside its place and renamed into it, so
            // that no one ever sees a store without its header.
            const std::wstring tmp = KeyStoreTempPath(path_);
            CreateNew(tmp, nullptr);
            rc = plat::Fs().Rename(tmp, path_, false);
            if (rc == ERROR_SUCCESS) {
                // In place now, but durable only once its folder is.
                const DWORD synced = plat::Fs().SyncDirectory(plat::ParentPath(path_));
                if (synced)
                    CfLog().Log(kLogError, synced,
                                L"[%s] Failed to flush the folder of the new key management file. (Path=[%s])", fn,
                                path_.c_str());
                return;
            }
            file_.reset();
            (void)plat::Fs().Delete(tmp);  // a temporary file left here is replaced by the next rewrite
            if (rc != ERROR_ALREADY_EXISTS && rc != ERROR_FILE_EXISTS) {
                CfLog().Log(kLogError, rc, L"[%s] Failed to create the key management file. (Path=[%s])", fn,
                            path_.c_str());
                Fail(kPmCannotCreate);
            }
            continue;  // another process made it meanwhile: open that one
        }
        if (rc) {
            CfLog().Log(kLogError, rc, L"[%s] Failed to open the key management file. (Path=[%s])", fn, path_.c_str());
            Fail(kPmReadFailed, rc);
        }
        break;
    }
    LONG rc = Load();
    if (rc == kLoadKeyFailed && mode == Mode::OpenOrCreate && AdoptFinishedRewrite()) return;
    if (rc) {
        file_.reset();
        Fail(kPmReadFailed);
    }
    if (const DWORD perm = plat::Fs().SetPermissions(path_, 0600))
        CfLog().Log(kLogError, perm, L"[%s] Failed to make the key management file owner-only. (Path=[%s])", fn,
                    path_.c_str());
    // A rewrite that never reached its rename leaves its ".tmp" behind; the
    // store opened, so that file is stale.
    if (mode == Mode::OpenOrCreate && plat::PathExists(KeyStoreTempPath(path_)))
        plat::Fs().Delete(KeyStoreTempPath(path_));
}

void PasswordManagementImpl::CreateNew(const std::wstring& filePath, const std::vector<BYTE>* protectedKey) {
    static const wchar_t* const fn = L"PasswordManagementImpl::CreateNew";
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(filePath, ExclusiveMode(plat::Disposition::CreateAlways), &file);
    if (rc) {
        CfLog().Log(kLogError, rc, L"[%s] Failed to create the key management file. (Path=[%s])", fn, filePath.c_str());
        Fail(kPmCannotCreate);
    }
    const LONG krc = protectedKey ? mkm_->RetriveMasterKey(*protectedKey) : mkm_->Generate();
    if (krc) Fail(kPmReadFailed);
    const std::vector<BYTE>& pmk = mkm_->ProtectedKey();
    if (pmk.empty() || pmk.size() > kKeyStoreMaxProtectedKey) Fail(kPmReadFailed);
    std::memset(header_, 0, sizeof header_);
    PutAt<uint32_t>(header_, 0, kKeyStoreMagic);
    PutAt<uint16_t>(header_, 4, 1);
    PutAt<uint32_t>(header_, 6, 0);
    PutAt<uint32_t>(header_, 10, kKeyStoreHeaderSize);
    PutAt<uint32_t>(header_, 14, kKeyStoreHeaderSize);
    PutAt<uint16_t>(header_, 18, static_cast<uint16_t>(pmk.size()));
    PutAt<uint32_t>(header_, 20, 24);
    std::memcpy(header_ + 24, pmk.data(), pmk.size());
    rc = plat::WriteAll(*file, 0, header_, sizeof header_);
    if (!rc) rc = file->Sync();
    if (rc) {
        CfLog().Log(kLogError, rc, L"[%s] Failed to write the key management file. (Path=[%s])", fn, filePath.c_str());
        file.reset();
        (void)plat::Fs().Delete(filePath);  // best effort: the failure above is what is reported
        Fail(kPmWriteFailed);
    }
    index_.clear();
    file_ = std::move(file);
}

LONG PasswordManagementImpl::Load() {
    static const wchar_t* const fn = L"PasswordManagementImpl::Load";
    auto damaged = [&](const wchar_t* why) {
        CfLog().Log(kLogError, ERROR_FILE_CORRUPT, L"[%s] The key management file is damaged: %s. (Path=[%s])", fn, why,
                    path_.c_str());
        return kLoadDamaged;
    };
    uint64_t size = 0;
    if (file_->GetSize(&size) != ERROR_SUCCESS) return damaged(L"its size cannot be read");
    if (size < kKeyStoreHeaderSize) return damaged(L"shorter than its header");
    if (plat::ReadExact(*file_, 0, header_, sizeof header_) != ERROR_SUCCESS)
        return damaged(L"the header cannot be read");
    const uint32_t magic = GetAt<uint32_t>(header_, 0);
    const uint32_t count = GetAt<uint32_t>(header_, 6);
    const uint32_t first = GetAt<uint32_t>(header_, 10);
    const uint32_t next = GetAt<uint32_t>(header_, 14);
    const uint16_t pmkLen = GetAt<uint16_t>(header_, 18);
    const uint32_t pmkOff = GetAt<uint32_t>(header_, 20);
    if (magic != kKeyStoreMagic) return damaged(L"not a key management file");
    if (pmkLen == 0 || pmkLen > kKeyStoreMaxProtectedKey || pmkOff < 24 ||
        pmkOff + uint64_t{pmkLen} > kKeyStoreHeaderSize)
        return damaged(L"bad master key field");
    if (first < kKeyStoreHeaderSize || next < first || next > size) return damaged(L"bad record offsets");
    if (count > (next - first) / kKeyStoreRecordSize) return damaged(L"record count beyond the records");

    const std::vector<BYTE> pmk(header_ + pmkOff, header_ + pmkOff + pmkLen);
    if (mkm_->RetriveMasterKey(pmk) != 0) {
        CfLog().Log(kLogError, 0, L"[%s] The master key cannot be retrieved with the service account. (Path=[%s])", fn,
                    path_.c_str());
        return kLoadKeyFailed;
    }
    std::vector<Entry> index;
    uint64_t offset = first;
    BYTE rec[kKeyStoreRecordSize];
    for (uint32_t i = 0; i < count; ++i) {
        if (offset + kKeyStoreRecordSize > next) return damaged(L"a record lies beyond the next free offset");
        if (plat::ReadExact(*file_, offset, rec, sizeof rec) != ERROR_SUCCESS)
            return damaged(L"a record cannot be read");
        const uint32_t len = GetAt<uint32_t>(rec, 0);
        const uint16_t flags = GetAt<uint16_t>(rec, 4);
        const uint16_t encLen = GetAt<uint16_t>(rec, 22);
        if (len < kKeyStoreRecordSize || offset + len > next) return damaged(L"bad record length");
        if (encLen == 0 || encLen > kKeyStoreMaxEncryptedPassword) return damaged(L"bad password length");
        if (!(flags & 1)) {
            std::vector<BYTE> plain;
            if (mkm_->DecryptWithMasterKey(plain, rec + 24, encLen) != 0) {
                plat::WipeSecret(rec, sizeof rec);
                return damaged(L"a record does not decrypt");
            }
            Entry e;
            e.flags = flags;
            std::memcpy(&e.guid, rec + 6, sizeof e.guid);
            e.password = plat::FromUtf16LeBytes(plain.data(), plain.size() & ~size_t{1});
            e.offset = offset;
            plat::WipeSecret(plain.data(), plain.size());
            index.push_back(std::move(e));
        }
        offset += len;
    }
    plat::WipeSecret(rec, sizeof rec);
    if (offset != next) return damaged(L"the records do not end at the next free offset");
    index_ = std::move(index);
    return 0;
}

bool PasswordManagementImpl::AdoptFinishedRewrite() {
    static const wchar_t* const fn = L"PasswordManagementImpl::AdoptFinishedRewrite";
    const std::wstring tmp = KeyStoreTempPath(path_);
    if (!plat::PathExists(tmp)) return false;
    std::unique_ptr<PasswordManagementImpl> candidate;
    try {
        // Only a complete store that opens under this very account is the
        // finished half of an interrupted account change.
        candidate.reset(new PasswordManagementImpl(tmp, user_, password_, nullptr, Mode::OpenOnly));
    } catch (const CPasswordManagementException&) {
        return false;
    }
    std::string old;
    DWORD rc = ReadAll(&old);
    if (!rc) rc = plat::WriteFileAtomic(KeyStoreBackupPath(path_), old, 0600);
    WipeBytes(old);
    if (!rc) rc = plat::Fs().Rename(tmp, path_, true);
    if (rc) {
        CfLog().Log(kLogError, rc,
                    L"[%s] Failed to complete the interrupted change of the key management file. (Path=[%s])", fn,
                    path_.c_str());
        return false;
    }
    rc = plat::Fs().SyncDirectory(plat::ParentPath(path_));
    if (rc)
        CfLog().Log(kLogError, rc, L"[%s] Failed to flush the folder of the key management file. (Path=[%s])", fn,
                    path_.c_str());
    file_ = std::move(candidate->file_);
    mkm_ = std::move(candidate->mkm_);
    std::memcpy(header_, candidate->header_, sizeof header_);
    index_ = std::move(candidate->index_);
    CfLog().Log(kLogWarning, 0, L"[%s] Completed the interrupted change of the key management file. (Path=[%s])", fn,
                path_.c_str());
    return true;
}

LONG PasswordManagementImpl::Release() {
    delete this;
    return 0;
}

DWORD PasswordManagementImpl::ReadAll(std::string* bytes) {
    uint64_t size = 0;
    DWORD rc = file_->GetSize(&size);
    if (rc) return rc;
    bytes->assign(static_cast<size_t>(size), '\0');
    return plat::ReadExact(*file_, 0, bytes->data(), bytes->size());
}

LONG PasswordManagementImpl::WriteHeader(bool flush) {
    DWORD rc = plat::WriteAll(*file_, 0, header_, sizeof header_);
    if (!rc && flush) rc = file_->Sync();
    return rc ? kPmWriteFailed : 0;
}

LONG PasswordManagementImpl::AppendRecord(const GUID& guid, const std::wstring& password, bool flush) {
    static const wchar_t* const fn = L"PasswordManagementImpl::AddPassword";
    std::string plain = plat::ToUtf16LeBytes(password);
    std::vector<BYTE> enc;
    const LONG erc =
        mkm_->EncryptWithMasterKey(enc, reinterpret_cast<const BYTE*>(plain.data()), static_cast<DWORD>(plain.size()));
    WipeBytes(plain);
    if (erc) {
        CfLog().Log(kLogError, static_cast<DWORD>(erc), L"[%s] Failed to encrypt data in key management file.", fn);
        return kPmEncryptFailed;
    }
    if (enc.size() > kKeyStoreMaxEncryptedPassword) return kPmPasswordTooLong;
    BYTE rec[kKeyStoreRecordSize] = {};
    PutAt<uint32_t>(rec, 0, kKeyStoreRecordSize);
    PutAt<uint16_t>(rec, 4, 0);
    std::memcpy(rec + 6, &guid, sizeof guid);
    PutAt<uint16_t>(rec, 22, static_cast<uint16_t>(enc.size()));
    std::memcpy(rec + 24, enc.data(), enc.size());

    const uint32_t count = GetAt<uint32_t>(header_, 6);
    const uint32_t next = GetAt<uint32_t>(header_, 14);
    // The record first, then the header that counts it: a crash in between
    // leaves an uncounted record, which the next add overwrites.
    DWORD rc = plat::WriteAll(*file_, next, rec, sizeof rec);
    if (!rc && flush) rc = file_->Sync();
    if (rc) return kPmWriteFailed;
    PutAt<uint32_t>(header_, 6, count + 1);
    PutAt<uint32_t>(header_, 14, next + kKeyStoreRecordSize);
    if (WriteHeader(flush) != 0) {
        PutAt<uint32_t>(header_, 6, count);
        PutAt<uint32_t>(header_, 14, next);
        return kPmWriteFailed;
    }
    Entry e;
    e.guid = guid;
    e.password = password;
    e.offset = next;
    index_.push_back(std::move(e));
    return 0;
}

LONG PasswordManagementImpl::AddPassword(const GUID& sessionGuid, const wchar_t* password, DWORD length) {
    for (const Entry& e : index_) {
        if (e.guid == sessionGuid) return kPmGuidExists;
    }
    std::wstring pw(password ? password : L"", password ? length : 0);
    const LONG rc = AppendRecord(sessionGuid, pw, true);
    WipeText(pw);
    return rc;
}

LONG PasswordManagementImpl::AddPasswordNoFlush(const GUID& sessionGuid, const std::wstring& password) {
    return AppendRecord(sessionGuid, password, false);
}

LONG PasswordManagementImpl::Flush() { return file_->Sync() ? kPmWriteFailed : 0; }

LONG PasswordManagementImpl::GetPassword(const GUID& sessionGuid, wchar_t* buffer, DWORD* size) {
    if (!size) return kPmBufferTooSmall;
    for (const Entry& e : index_) {
        if (e.guid != sessionGuid || (e.flags & 1)) continue;
        const DWORD need = static_cast<DWORD>(e.password.size() + 1);
        if (!buffer || *size < need) {
            *size = need;
            return kPmBufferTooSmall;
        }
        std::wmemcpy(buffer, e.password.c_str(), e.password.size() + 1);
        *size = need;
        return 0;
    }
    return kPmNotFound;
}

LONG PasswordManagementImpl::RemovePassword(const GUID& sessionGuid) {
    for (Entry& e : index_) {
        if (e.guid != sessionGuid) continue;
        BYTE rec[kKeyStoreRecordSize];
        if (plat::ReadExact(*file_, e.offset, rec, sizeof rec) != ERROR_SUCCESS) return kPmReadFailed;
        const uint16_t flags = static_cast<uint16_t>(GetAt<uint16_t>(rec, 4) | 1);
        PutAt<uint16_t>(rec, 4, flags);
        DWORD rc = plat::WriteAll(*file_, e.offset, rec, sizeof rec);
        plat::WipeSecret(rec, sizeof rec);
        if (!rc) rc = file_->Sync();
        if (rc) return kPmWriteFailed;
        e.flags = flags;
        return 0;
    }
    return kPmNotFound;
}

LONG PasswordManagementImpl::ValidateMasterKey() { return mkm_ ? mkm_->CheckMachinePart() : kPmNoStore; }

LONG PasswordManagementImpl::EnumPasswords(IPasswordEnumCallback* callback) {
    if (!callback) return kPmNullCallback;
    for (const Entry& e : index_) {
        if (!(e.flags & 1)) callback->OnPassword(e.guid, e.password.c_str());
    }
    return 0;
}

// ---- PasswordManagement ---------------------------------------------------------------------------

PasswordManagement::PasswordManagement(std::unique_ptr<PasswordManagementImpl> impl, const std::wstring& path,
                                       const std::wstring& user, const std::wstring& password)
    : impl_(std::move(impl)), path_(path), user_(user), password_(password) {}

PasswordManagement::~PasswordManagement() {
    AbortRewrite();
    WipeText(password_);
    WipeText(preparedPassword_);
}

LONG PasswordManagement::Release() {
    delete this;
    return 0;
}

// The object is handed to other libraries: nothing thrown inside leaves it.
LONG PasswordManagement::AddPassword(const GUID& g, const wchar_t* p, DWORD n) {
    return plat::GuardExport(kCoreFuncsExports, kPmWriteFailed,
                             [&] { return impl_ ? impl_->AddPassword(g, p, n) : kPmNoStore; });
}
LONG PasswordManagement::GetPassword(const GUID& g, wchar_t* b, DWORD* s) {
    return plat::GuardExport(kCoreFuncsExports, kPmReadFailed,
                             [&] { return impl_ ? impl_->GetPassword(g, b, s) : kPmNoStore; });
}
LONG PasswordManagement::RemovePassword(const GUID& g) {
    return plat::GuardExport(kCoreFuncsExports, kPmWriteFailed,
                             [&] { return impl_ ? impl_->RemovePassword(g) : kPmNoStore; });
}
LONG PasswordManagement::ValidateMasterKey() {
    return plat::GuardExport(kCoreFuncsExports, kPmNoStore,
                             [&] { return impl_ ? impl_->ValidateMasterKey() : kPmNoStore; });
}
LONG PasswordManagement::EnumPasswords(IPasswordEnumCallback* c) {
    return plat::GuardExport(kCoreFuncsExports, kPmReadFailed,
                             [&] { return impl_ ? impl_->EnumPasswords(c) : kPmNoStore; });
}

LONG PasswordManagement::PrepareRewrite(const std::wstring& user, const std::wstring& password, bool newAccount) {
    if (!impl_) return kPmNoStore;
    AbortRewrite();
    const std::wstring tmp = KeyStoreTempPath(path_);
    (void)plat::Fs().Delete(tmp);  // a stale one: the create below fails and says so if it stays
    std::vector<BYTE> key = impl_->ProtectedKey();
    if (newAccount) {
        CMasterKeyManager current(user_, password_);
        const LONG rc = current.AssignAdminAcount(user, password, key);
        if (rc) return kPmReadFailed;
    }
    try {
        prepared_.reset(
            new PasswordManagementImpl(tmp, user, password, &key, PasswordManagementImpl::Mode::CreateFresh));
    } catch (const CPasswordManagementException& e) {
        (void)plat::Fs().Delete(tmp);  // best effort: the failure above is what is reported
        return e.code;
    }
    for (const PasswordManagementImpl::Entry& e : impl_->Entries()) {
        if (e.flags & 1) continue;
        const LONG rc = prepared_->AddPasswordNoFlush(e.guid, e.password);
        if (rc) {
            AbortRewrite();
            return rc;
        }
    }
    // The new file and its name must be durable before anyone relies on it
    // (the account change saves the new account next).
    if (prepared_->Flush() != 0 || plat::Fs().SyncDirectory(plat::ParentPath(path_)) != ERROR_SUCCESS) {
        AbortRewrite();
        return kPmWriteFailed;
    }
    preparedUser_ = user;
    WipeText(preparedPassword_);
    preparedPassword_ = password;
    return 0;
}

LONG PasswordManagement::CommitRewrite() {
    static const wchar_t* const fn = L"PasswordManagement::CommitRewrite";
    if (!impl_ || !prepared_) return kPmNoStore;
    // The previous store stays beside the new one as ".bak", written whole
    // before the new store takes its place.
    std::string old;
    DWORD rc = impl_->ReadAll(&old);
    if (!rc) rc = plat::WriteFileAtomic(KeyStoreBackupPath(path_), old, 0600);
    WipeBytes(old);
    if (rc) {
        CfLog().Log(kLogError, rc, L"[%s] Failed to keep the previous key management file. (Path=[%s])", fn,
                    KeyStoreBackupPath(path_).c_str());
        AbortRewrite();
        return kPmWriteFailed;
    }
    // One atomic rename: the store is the old file or the new one, never neither.
    rc = plat::Fs().Rename(KeyStoreTempPath(path_), path_, true);
    if (rc) {
        CfLog().Log(kLogError, rc, L"[%s] Failed to rename the new key management file. (Path=[%s])", fn,
                    path_.c_str());
        AbortRewrite();
        return kPmWriteFailed;
    }
    rc = plat::Fs().SyncDirectory(plat::ParentPath(path_));
    if (rc) CfLog().Log(kLogError, rc, L"[%s] Failed to flush the folder of the key management file.", fn);
    prepared_->SetPath(path_);
    impl_ = std::move(prepared_);
    user_ = preparedUser_;
    WipeText(password_);
    password_ = preparedPassword_;
    WipeText(preparedPassword_);
    return 0;
}

void PasswordManagement::AbortRewrite() {
    if (!prepared_) return;
    prepared_.reset();
    (void)plat::Fs().Delete(KeyStoreTempPath(path_));  // a temporary file left here is replaced by the next rewrite
    WipeText(preparedPassword_);
}

LONG PasswordManagement::UpdateAdminAccount(const wchar_t* user, const wchar_t* password) {
    return plat::GuardExport(kCoreFuncsExports, kPmWriteFailed, [&] {
        if (!impl_) return kPmNoStore;
        const LONG rc = PrepareRewrite(user ? user : L"", password ? password : L"", true);
        return rc ? rc : CommitRewrite();
    });
}

LONG PasswordManagement::Shrink() {
    return plat::GuardExport(kCoreFuncsExports, kPmWriteFailed, [&] {
        if (!impl_) return kPmNoStore;
        const LONG rc = PrepareRewrite(user_, password_, false);
        return rc ? rc : CommitRewrite();
    });
}
