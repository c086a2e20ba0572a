// Helpers of the chain and job-side destination tests: destination folders on a drive letter of
// their own, connection records, chains linked as a user would link them,
// sessions with their index and information files, and a stand-in of the
// session store that lists them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../../BlockStore/Exports/UIBlockStore.h"
#include "BackupInfoRecord.h"
#include "Destinations/DestChain.h"
#include "Destinations/NetConnInfo.h"
#include "Destinations/QorGlintDev.h"
#include "Destinations/SessionIndexFile.h"
#include "Files.h"
#include "Records/BackupInfoDb.h"
#include "RecoveryCore.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "tests/ShareTestSupport.h"

namespace dest_test {

inline NET_CONN_INFO Rec(const std::wstring& path, const std::wstring& user = L"", const std::wstring& password = L"",
                         const std::wstring& domain = L"") {
    return share_test::Record(domain, user, password, path);
}

// A drive letter mapped to a fresh host folder; folders below it are made on
// demand.
class TestDrive {
public:
    explicit TestDrive(wchar_t letter = L'E') : letter_(letter), host_(nox_test::MakeTempFolder("drive")) {
        plat::PathMap::SetDrive(letter_, host_);
    }
    ~TestDrive() { plat::PathMap::RemoveDrive(letter_); }
    TestDrive(const TestDrive&) = delete;
    TestDrive& operator=(const TestDrive&) = delete;

    // "X:\name", created.
    std::wstring Folder(const std::wstring& name) const {
        const std::wstring path = Root() + name;
        EXPECT_EQ(0u, plat::CreateDirectoryTree(path));
        return path;
    }
    std::wstring Root() const { return std::wstring(1, letter_) + L":\\"; }
    const std::string& Host() const { return host_; }

private:
    wchar_t letter_;
    std::string host_;
};

// Forgets the machine-wide chain list.
inline void ClearChainList() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDestChainRegKey); }

// Makes cur a destination linked after former (former empty: a first destination).
inline DWORD Link(const std::wstring& cur, const std::wstring& former = L"") {
    CQorGlintDev dev;
    const NET_CONN_INFO c = Rec(cur);
    const NET_CONN_INFO f = Rec(former);
    return dev.InitBackupDev(&c, former.empty() ? nullptr : &f, 0);
}

// Sessions are only ever found on destinations: a folder that is none yet
// becomes the first of a chain.
inline void EnsureDestination(const std::wstring& folder) {
    if (!CQorGlintDev().IsBackupDev(folder.c_str())) {
        ASSERT_EQ(0u, Link(folder));
    }
}

inline GUID DestGuidOf(const std::wstring& folder) {
    CQorGlintDev dev;
    std::unique_ptr<CDevSigFile> file;
    QORGLINT_DEV_HEADER header{};
    if (CDevSigFile::Open(DevSigPathOf(folder), DevSigOpen::Read, &file) == 0) dev.ReadFileHeader(*file, &header);
    return header.destGuid;
}

inline std::wstring WithSlash(std::wstring s) {
    if (s.empty() || (s.back() != L'\\' && s.back() != L'/')) s += L'\\';
    return s;
}

inline void WriteIndexText(const std::wstring& folder, DWORD number, const std::wstring& text) {
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::JoinPath(folder, L"Index")));
    ASSERT_EQ(0u, plat::WriteFileAtomic(SessionIndexFilePath(folder, number), plat::ToUtf16LeBytes(text)));
}

// A session of the folder (made a destination first): its index file, its
// folder with BackupInfo.XML of the given backup type, and optionally a disk
// file.
inline void AddSession(const std::wstring& folder, DWORD number, const std::wstring& type,
                       const std::wstring& diskFile = L"", const std::wstring& date = L"2024-03-05",
                       const std::wstring& time = L"10:20:30") {
    EnsureDestination(folder);
    const std::wstring rel = plat::Format(L"VStore\\S%010u", number);
    WriteIndexText(folder, number, rel);
    const std::wstring sessionFolder = plat::JoinPath(folder, rel);
    ASSERT_EQ(0u, plat::CreateDirectoryTree(sessionFolder));
    BackupInfoRecord record;
    record.Version = L"2.1";
    record.TimeStamp.Date = date;
    record.TimeStamp.Time = time;
    record.BackupDetail.BackupType = type;
    record.BackupDetail.ID = std::to_wstring(number);
    ASSERT_EQ(0u, WriteBackupInfoXml(&record, plat::JoinPath(sessionFolder, L"BackupInfo.XML").c_str()));
    // As a finished backup does, the session enters the destination's database.
    ASSERT_EQ(0u, QxUpdateBackupInfoDbForBackup(folder, sessionFolder));
    if (!diskFile.empty()) {
        ASSERT_EQ(0u, plat::WriteFileAtomic(plat::JoinPath(sessionFolder, diskFile), std::string(4096, 'd')));
    }
}

// ---- The session store ------------------------------------------------------

// Stand-ins of the session store's classes: their own types with the slot
// layout of BlockStore's interfaces, as the real objects are.
class StoreEnumerator {
public:
    virtual void* GetErrorDesc() = 0;
    virtual BOOL Release() = 0;
    virtual BOOL GetCount(DWORD* count) = 0;
    virtual BOOL Reset() = 0;
    virtual BOOL Next(DWORD count, DWORD* numbers, DWORD* fetched) = 0;
    virtual ~StoreEnumerator() = default;
};

class StoreDevice {
public:
    virtual void* GetErrorDesc() = 0;
    virtual BOOL Release() = 0;
    virtual BOOL NewSession() = 0;
    virtual BOOL OpenSession() = 0;
    virtual BOOL OpenSessionEx() = 0;
    virtual BOOL FindSessNumOfParentDisk() = 0;
    virtual BOOL GetVDiskName() = 0;
    virtual BOOL EnumSessions(StoreEnumerator** out) = 0;
    virtual ~StoreDevice() = default;
};

class FakeEnumerator final : public StoreEnumerator {
public:
    explicit FakeEnumerator(std::vector<DWORD> numbers) : numbers_(std::move(numbers)) {}
    void* GetErrorDesc() override { return nullptr; }
    BOOL Release() override {
        delete this;
        return TRUE;
    }
    BOOL GetCount(DWORD* count) override {
        *count = static_cast<DWORD>(numbers_.size());
        return TRUE;
    }
    BOOL Reset() override {
        pos_ = 0;
        return TRUE;
    }
    BOOL Next(DWORD count, DWORD* numbers, DWORD* fetched) override {
        DWORD n = 0;
        while (n < count && pos_ < numbers_.size()) numbers[n++] = numbers_[pos_++];
        if (fetched) *fetched += n;
        return n > 0;
    }

private:
    std::vector<DWORD> numbers_;
    size_t pos_ = 0;
};

class FakeDevice final : public StoreDevice {
public:
    explicit FakeDevice(std::vector<DWORD> numbers, int* live) : numbers_(std::move(numbers)), live_(live) { ++*live_; }
    ~FakeDevice() override { --*live_; }
    void* GetErrorDesc() override { return nullptr; }
    BOOL Release() override {
        delete this;
        return TRUE;
    }
    BOOL NewSession() override { return FALSE; }
    BOOL OpenSession() override { return FALSE; }
    BOOL OpenSessionEx() override { return FALSE; }
    BOOL FindSessNumOfParentDisk() override { return FALSE; }
    BOOL GetVDiskName() override { return FALSE; }
    BOOL EnumSessions(StoreEnumerator** out) override {
        *out = new FakeEnumerator(numbers_);
        return TRUE;
    }

private:
    std::vector<DWORD> numbers_;
    int* live_;
};

// The session store's entry interface. Its device objects list numbers, or,
// with fromIndexFiles, the numbers of the folder's index files; live counts
// the device objects not yet released. Install it with
// SetBlockStoreEntryForTesting (or InstalledStore).
class FakeStore : public IUIBlockStore {
public:
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    DWORD CreateReclaimObject(const wchar_t*, const wchar_t*, IQxReclaim**) override { return 1; }
    DWORD CreateDevObject(const wchar_t* folder, IBlockStoreDev** out) override {
        std::vector<DWORD> listed = numbers;
        if (fromIndexFiles) {
            listed.clear();
            std::vector<plat::DirEntry> entries;
            plat::Fs().List(plat::JoinPath(folder, L"Index"), &entries);
            for (const plat::DirEntry& e : entries) {
                uint32_t n = 0;
                if (ParseSessionIndexFileName(e.name, &n)) listed.push_back(n);
            }
        }
        *out = reinterpret_cast<IBlockStoreDev*>(static_cast<StoreDevice*>(new FakeDevice(listed, &live)));
        return 0;
    }
    std::vector<DWORD> numbers;
    bool fromIndexFiles = false;
    int live = 0;
};

// A FakeStore over the folders' index files, installed while it lives.
class InstalledStore final : public FakeStore {
public:
    InstalledStore() : previous_(SetBlockStoreEntryForTesting(this)) { fromIndexFiles = true; }
    ~InstalledStore() override { SetBlockStoreEntryForTesting(previous_); }
    InstalledStore(const InstalledStore&) = delete;
    InstalledStore& operator=(const InstalledStore&) = delete;

private:
    IUIBlockStore* previous_;
};

inline std::vector<std::wstring> Listed(DWORD (CQorGlintDev::*walk)(const wchar_t*, std::vector<std::wstring>&),
                                        const std::wstring& start, DWORD* rc = nullptr) {
    CQorGlintDev dev;
    std::vector<std::wstring> folders;
    const DWORD r = (dev.*walk)(start.c_str(), folders);
    if (rc) *rc = r;
    return folders;
}

}  // namespace dest_test
