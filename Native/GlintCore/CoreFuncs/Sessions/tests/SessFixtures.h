// Fixtures of the session object, path, size and query tests: destination
// folders on a drive letter of their own, chains linked as the backup job
// links them, sessions with their index and information files, a stand-in of
// the session store's device object that lists a destination's index files,
// and a file system that fails reads of chosen paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "Destinations/DestChain.h"
#include "Destinations/QorGlintDev.h"
#include "Destinations/SessionIndexFile.h"
#include "Destinations/tests/ChainTestSupport.h"
#include "Files.h"
#include "NetConnInfo.h"
#include "RecoveryCore.h"
#include "Registry.h"
#include "MappedDrive.h"
#include "ShellCommands.h"
#include "TestSupport.h"
#include "Text.h"

namespace sess_fix {

inline NET_CONN_INFO Conn(const std::wstring& path) {
    NET_CONN_INFO r;
    ZeroNetConnInfo(r);
    SetNetConnField(r.szDestPath, path);
    return r;
}

// A drive letter mapped to a fresh host folder for the test's lifetime; the
// machine-wide chain list is forgotten before and after.
class Drive : public nox_test::MappedDrive {
public:
    explicit Drive(wchar_t letter = L'S') : MappedDrive(letter, "sdrive") {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDestChainRegKey);
    }
    ~Drive() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDestChainRegKey); }
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;
};

// Makes the folders one destination chain, oldest first, as successive
// backups to moved destinations link them.
inline void LinkChain(const std::vector<std::wstring>& folders) {
    for (size_t i = 0; i < folders.size(); ++i) {
        CQorGlintDev dev;
        const NET_CONN_INFO cur = Conn(folders[i]);
        const NET_CONN_INFO former = Conn(i ? folders[i - 1] : L"");
        ASSERT_EQ(0u, dev.InitBackupDev(&cur, i ? &former : nullptr, 0));
    }
}

// Two destination folders A and B of one chain, A the older.
class TwoFolderChain : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = drive_.Folder(L"A");
        b_ = drive_.Folder(L"B");
        LinkChain({a_, b_});
    }
    Drive drive_;
    std::wstring a_, b_;
};

inline std::wstring SessRel(DWORD number) { return plat::Format(L"VStore\\S%010u", number); }
inline std::wstring Join(const std::wstring& a, const std::wstring& b) { return plat::JoinPath(a, b); }

// An index file holding bytes, in sub ("Index", "ToPurge") under folder.
inline void WriteIndexBytes(const std::wstring& folder, const std::wstring& sub, const std::wstring& name,
                            const std::string& bytes) {
    ASSERT_EQ(0u, plat::CreateDirectoryTree(Join(folder, sub)));
    ASSERT_EQ(0u, plat::WriteFileAtomic(Join(Join(folder, sub), name), bytes));
}
// An index file as the session store writes it: UTF-16LE, no byte-order
// mark, no terminator.
inline void WriteIndex(const std::wstring& folder, DWORD number, const std::wstring& text) {
    WriteIndexBytes(folder, L"Index", plat::Format(L"S%010u.idx", number), plat::ToUtf16LeBytes(text));
}

// The information file a session of this engine carries.
inline BackupInfoRecord SessRecord(DWORD number, const std::wstring& type = L"Full") {
    BackupInfoRecord r;
    r.Version = L"2.1";
    r.BackupDetail.ID = std::to_wstring(number);
    r.BackupDetail.BackupType = type;
    r.BackupDetail.SessGuid = plat::Format(L"{00000000-0000-0000-0000-%012u}", number);
    r.BackupDetail.CompressType = L"0";
    r.BackupDetail.EncryptType = L"0";
    return r;
}

// A session: index file, session folder and (unless record is null)
// BackupInfo.XML. Returns the session folder.
inline std::wstring AddSess(const std::wstring& folder, DWORD number, const BackupInfoRecord* record) {
    WriteIndex(folder, number, SessRel(number));
    const std::wstring sess = Join(folder, SessRel(number));
    EXPECT_EQ(0u, plat::CreateDirectoryTree(sess));
    if (record) {
        EXPECT_EQ(0u, WriteBackupInfoXml(record, Join(sess, L"BackupInfo.XML").c_str()));
    }
    return sess;
}
inline std::wstring AddSess(const std::wstring& folder, DWORD number, const std::wstring& type = L"Full") {
    const BackupInfoRecord r = SessRecord(number, type);
    return AddSess(folder, number, &r);
}

// The session store, installed while it lives: its device objects list the
// numbers of the root's index files; live counts the open ones.
using Store = dest_test::InstalledStore;

// A command's standard output.
inline std::string RunForOutput(const std::string& command) { return nox_test::CommandOutput(command); }

// Installed while it lives: forwards to the host file system, but GetInfo,
// Open and List of every path that contains match (without case) fail with
// code, as on a disk that cannot be read there.
class ReadFaultFs final : public plat::IFileSystem {
public:
    ReadFaultFs(std::wstring match, DWORD code) : match_(std::move(match)), code_(code), prev_(plat::SetFs(this)) {}
    ~ReadFaultFs() override { plat::SetFs(prev_); }
    DWORD Open(const std::wstring& p, const plat::OpenMode& m, std::unique_ptr<plat::IFile>* f) override {
        return Hit(p) ? code_ : host().Open(p, m, f);
    }
    DWORD GetInfo(const std::wstring& p, plat::FileInfo* i) override { return Hit(p) ? code_ : host().GetInfo(p, i); }
    DWORD List(const std::wstring& p, std::vector<plat::DirEntry>* e) override {
        return Hit(p) ? code_ : host().List(p, e);
    }
    DWORD Delete(const std::wstring& p) override { return host().Delete(p); }
    DWORD CreateDirectory(const std::wstring& p, unsigned m) override { return host().CreateDirectory(p, m); }
    DWORD RemoveDirectory(const std::wstring& p) override { return host().RemoveDirectory(p); }
    DWORD Rename(const std::wstring& a, const std::wstring& b, bool r) override { return host().Rename(a, b, r); }
    DWORD SyncDirectory(const std::wstring& p) override { return host().SyncDirectory(p); }
    DWORD GetDiskSpace(const std::wstring& p, uint64_t* f, uint64_t* t) override {
        return host().GetDiskSpace(p, f, t);
    }
    DWORD SetAttributes(const std::wstring& p, DWORD a) override { return host().SetAttributes(p, a); }
    DWORD SetTimes(const std::wstring& p, const FILETIME* a, const FILETIME* w) override {
        return host().SetTimes(p, a, w);
    }
    DWORD SetPermissions(const std::wstring& p, unsigned m) override { return host().SetPermissions(p, m); }

private:
    bool Hit(const std::wstring& p) const { return plat::ToUpper(p).find(plat::ToUpper(match_)) != std::wstring::npos; }
    static plat::IFileSystem& host() { return plat::HostFs(); }
    std::wstring match_;
    DWORD code_;
    plat::IFileSystem* prev_;
};

}  // namespace sess_fix
