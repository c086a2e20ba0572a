// The session key store "NoxKM.dat": session passwords by session GUID,
// encrypted with a master key that is itself kept encrypted under the service
// account (MasterKey.h).
//
// File (little-endian): a 512-byte header, then 128-byte records.
//   header  0 magic "NKMF" (0x464D4B4E)   4 version (2 bytes) 1
//           6 record count (deleted ones included)
//          10 first record offset (512)  14 next free offset
//          18 protected master key length (2 bytes)  20 its offset (24)
//          24 the protected master key (at most 488 bytes), then zeros
//   record  0 length (128)  4 flags (2 bytes, bit 0: deleted)  6 session GUID
//          22 encrypted password length (2 bytes, at most 104)
//          24 the encrypted UTF-16 password, then zeros
//
// Durability. A record is written past the end and flushed before the header
// that counts it is rewritten and flushed, so a crash leaves the record either
// counted or not. A store is created, shrunk or given to another account by
// writing a complete new file "<store>.tmp", flushing it and renaming it over
// the store; the previous file is kept as "<store>.bak". When an account
// change was interrupted after the new account was saved but before the
// rename, the store no longer opens under the saved account while the
// finished ".tmp" does: opening completes the rename. A ".tmp" beside a store
// that opens is a leftover and is removed.
//
// Damage is reported, never repaired by starting over: a short file, a wrong
// magic, lengths or offsets outside the file, a record count that disagrees
// with the next free offset, or a record that does not decrypt make the open
// fail (-7) and leave the file as it is. Only a missing store is created.
//
// The store and its companions are created 0600. One object (in any process)
// has a store open at a time: the file is held exclusively.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CoreFuncsKeyStore.h"
#include "Files.h"
#include "KeyStore/MasterKey.h"
#include "WinTypes.h"

constexpr uint32_t kKeyStoreMagic = 0x464D4B4E;
constexpr DWORD kKeyStoreHeaderSize = 512;
constexpr DWORD kKeyStoreRecordSize = 128;
constexpr DWORD kKeyStoreMaxProtectedKey = 488;
constexpr DWORD kKeyStoreMaxEncryptedPassword = 104;

// The constructor's failure.
struct CPasswordManagementException {
    LONG code;
    DWORD hostError = 0;  // the files layer's code behind it, when there is one
};

// One open store file.
class PasswordManagementImpl final : public IPasswordManagement {
public:
    enum class Mode {
        OpenOrCreate,  // open the store; create it only when it does not exist
        CreateFresh,   // write a new empty store at path (a ".tmp" of a rewrite)
        OpenOnly,      // open an existing file, never create or recover
    };
    // Throws CPasswordManagementException. protectedKey: the master key to use
    // for a new store (null: generate one).
    PasswordManagementImpl(const std::wstring& path, const std::wstring& user, const std::wstring& password,
                           const std::vector<BYTE>* protectedKey, Mode mode = Mode::OpenOrCreate);
    ~PasswordManagementImpl();

    LONG Release() override;
    LONG AddPassword(const GUID& sessionGuid, const wchar_t* password, DWORD length) override;
    LONG GetPassword(const GUID& sessionGuid, wchar_t* buffer, DWORD* size) override;
    LONG RemovePassword(const GUID& sessionGuid) override;
    // The rewrites belong to PasswordManagement: -8 here.
    LONG UpdateAdminAccount(const wchar_t*, const wchar_t*) override { return kPmNoStore; }
    LONG Shrink() override { return kPmNoStore; }
    LONG ValidateMasterKey() override;
    LONG EnumPasswords(IPasswordEnumCallback* callback) override;

    // For rewrites: adds a record without flushing; Flush makes all of them durable.
    LONG AddPasswordNoFlush(const GUID& sessionGuid, const std::wstring& password);
    LONG Flush();
    // Every live entry, in file order.
    struct Entry {
        WORD flags = 0;
        GUID guid{};
        std::wstring password;
        uint64_t offset = 0;
    };
    const std::vector<Entry>& Entries() const { return index_; }
    const std::vector<BYTE>& ProtectedKey() const;
    CMasterKeyManager& KeyManager() { return *mkm_; }
    // The whole file as it is on disk.
    DWORD ReadAll(std::string* bytes);
    // Where the file is now (after a rename of a rewrite).
    void SetPath(const std::wstring& path) { path_ = path; }
    const std::wstring& Path() const { return path_; }

private:
    void Open(const std::vector<BYTE>* protectedKey, Mode mode);
    LONG Load();  // reads and checks the header and every record
    void CreateNew(const std::wstring& filePath, const std::vector<BYTE>* protectedKey);
    bool AdoptFinishedRewrite();
    LONG WriteHeader(bool flush);
    LONG AppendRecord(const GUID& guid, const std::wstring& password, bool flush);

    std::wstring path_;
    std::wstring user_;
    std::wstring password_;
    std::unique_ptr<CMasterKeyManager> mkm_;
    std::unique_ptr<plat::IFile> file_;
    BYTE header_[kKeyStoreHeaderSize] = {};
    std::vector<Entry> index_;
};

// The object handed to callers: forwards to the open store and adds the
// rewrites (Shrink, UpdateAdminAccount).
class PasswordManagement final : public IPasswordManagement {
public:
    PasswordManagement(std::unique_ptr<PasswordManagementImpl> impl, const std::wstring& path, const std::wstring& user,
                       const std::wstring& password);
    ~PasswordManagement();

    LONG Release() override;
    LONG AddPassword(const GUID& sessionGuid, const wchar_t* password, DWORD length) override;
    LONG GetPassword(const GUID& sessionGuid, wchar_t* buffer, DWORD* size) override;
    LONG RemovePassword(const GUID& sessionGuid) override;
    LONG UpdateAdminAccount(const wchar_t* user, const wchar_t* password) override;
    LONG Shrink() override;
    LONG ValidateMasterKey() override;
    LONG EnumPasswords(IPasswordEnumCallback* callback) override;

    // The two halves of a rewrite, for a caller that must do something between
    // them (the account change saves the new account there). Prepare writes the
    // complete new store as "<store>.tmp"; Commit renames it over the store;
    // Abort removes it. Until Commit the store is untouched.
    LONG PrepareRewrite(const std::wstring& user, const std::wstring& password, bool newAccount);
    LONG CommitRewrite();
    void AbortRewrite();

private:
    std::unique_ptr<PasswordManagementImpl> impl_;
    std::unique_ptr<PasswordManagementImpl> prepared_;
    std::wstring path_;
    std::wstring user_;
    std::wstring password_;
    std::wstring preparedUser_;
    std::wstring preparedPassword_;
};

std::wstring KeyStoreTempPath(const std::wstring& store);
std::wstring KeyStoreBackupPath(const std::wstring& store);

// GUID texts of the key store: the braced form only.
class CMKeyMgrCommon {
public:
    static bool WStr2GUID(const wchar_t* text, GUID& guid);
    static std::wstring GUID2WStr(const GUID& guid);
};

// The store path through QxGetKeyMgmtDBPath, whatever its length: 0, or that
// export's code.
DWORD GetKeyMgmtDBPathString(std::wstring& path);
