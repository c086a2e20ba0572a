// Helpers of the chain and job-side destination tests: destination folders on a drive letter of
// their own, connection records, chains linked as a user would link them,
// sessions with their index and information files, and a stand-in of the
// session store that lists them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BackupInfoDbXml.h"
#include "BackupInfoRecord.h"
#include "CoreFuncsRecords.h"
#include "Destinations/DestChain.h"
#include "Destinations/QorGlintDev.h"
#include "Destinations/SessionIndexFile.h"
#include "Files.h"
#include "NetConnInfo.h"
#include "RecoveryCore.h"
#include "Registry.h"
#include "MappedDrive.h"
#include "TestSupport.h"
#include "Text.h"
#include "tests/ShareTestSupport.h"
#include "tests/StoreFakes.h"

namespace dest_test {

inline NET_CONN_INFO Rec(const std::wstring& path, const std::wstring& user = L"", const std::wstring& password = L"",
                         const std::wstring& domain = L"") {
    return share_test::Record(domain, user, password, path);
}

// A drive letter mapped to a fresh host folder; folders below it are made on
// demand.
class TestDrive : public nox_test::MappedDrive {
public:
    explicit TestDrive(wchar_t letter = L'E') : MappedDrive(letter, "drive") {}

    const std::string& Host() const { return HostRoot(); }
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

// The session store's entry interface. Its device objects list numbers, or,
// with fromIndexFiles, the numbers of the folder's index files; live counts
// the device objects not yet released. Install it with
// SetBlockStoreEntryForTesting (or InstalledStore).
class FakeStore : public store_fakes::FakeEntry {
public:
    DWORD CreateDevObject(const wchar_t* folder, IBlockStoreDev** out) override {
        std::vector<DWORD> listed = numbers;
        if (fromIndexFiles) {
            listed.clear();
            std::vector<plat::DirEntry> entries;
            (void)plat::Fs().List(plat::JoinPath(folder, L"Index"), &entries);  // a missing folder lists nothing
            for (const plat::DirEntry& e : entries) {
                uint32_t n = 0;
                if (ParseSessionIndexFileName(e.name, &n)) listed.push_back(n);
            }
        }
        *out = new store_fakes::FakeDevice(listed, &live);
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

// The walk from start answers 0 and lists the folders, each with its final slash.
inline void ExpectWalk(DWORD (CQorGlintDev::*walk)(const wchar_t*, std::vector<std::wstring>&),
                       const std::wstring& start, std::initializer_list<std::wstring> folders) {
    std::vector<std::wstring> expected;
    for (const std::wstring& f : folders) expected.push_back(WithSlash(f));
    DWORD rc = 1;
    EXPECT_EQ(expected, Listed(walk, start, &rc));
    EXPECT_EQ(0u, rc);
}

}  // namespace dest_test
