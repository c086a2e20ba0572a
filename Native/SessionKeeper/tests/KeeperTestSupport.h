// What the lock manager's tests share: destination folders on a drive letter
// of their own, chains linked as successive backups link them, sessions with
// their index files, folders and information files, the bytes of a
// "SessCfg.ses" built from its layout, and a probe that tells which files a
// lock holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "CoreFuncsDestinations.h"
#include "NetConnInfo.h"
#include "Files.h"
#include "IQxLock.h"
#include "RecoveryCore.h"
#include "Registry.h"
#include "SessionKeeper.h"
#include "MappedDrive.h"
#include "TestSupport.h"
#include "Text.h"

namespace keeper_test {

// A drive letter mapped to a fresh host folder for the test's lifetime; the
// machine-wide list of destination chains is forgotten before and after.
class Drive : public nox_test::MappedDrive {
public:
    explicit Drive(wchar_t letter = L'K') : MappedDrive(letter, "keeper") {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\Dest");
    }
    ~Drive() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\Dest"); }
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    std::string Host(const std::wstring& rel) const { return HostOf(rel); }
};

inline NET_CONN_INFO Conn(const std::wstring& path) {
    NET_CONN_INFO r;
    ZeroNetConnInfo(r);
    SetNetConnField(r.szDestPath, path);
    return r;
}

// Makes the folders one destination chain, oldest first.
inline void LinkChain(const std::vector<std::wstring>& folders) {
    for (size_t i = 0; i < folders.size(); ++i) {
        const NET_CONN_INFO cur = Conn(folders[i]);
        const NET_CONN_INFO former = Conn(i ? folders[i - 1] : L"");
        ASSERT_EQ(0u, QxUpdateBackupDevSig(&cur, i ? &former : nullptr, 0));
    }
}

inline std::wstring Join(const std::wstring& a, const std::wstring& b) { return plat::JoinPath(a, b); }
inline std::wstring SessRel(DWORD n) { return plat::Format(L"VStore\\S%010u", n); }

// One sub-session of a session's information file.
struct Item {
    std::wstring type;  // "Volume", "Application", ...
    DWORD subSession;
    std::wstring catalog;
};

// A session in folder: its index file (in "Index", or set aside in "ToPurge"
// as a purge's first step leaves it), its folder and, unless type is empty,
// its "BackupInfo.XML". Returns the session folder.
inline std::wstring AddSession(const std::wstring& folder, DWORD n, const std::wstring& type = L"Full",
                               const std::wstring& version = L"2.1", const std::vector<Item>& items = {},
                               bool purged = false) {
    const std::wstring index = purged ? Join(folder, plat::Format(L"ToPurge\\S%010u.idx_step1", n))
                                      : Join(folder, plat::Format(L"Index\\S%010u.idx", n));
    EXPECT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(index)));
    EXPECT_EQ(0u, plat::WriteFileAtomic(index, plat::ToUtf16LeBytes(SessRel(n))));
    const std::wstring sess = Join(folder, SessRel(n));
    EXPECT_EQ(0u, plat::CreateDirectoryTree(sess));
    EXPECT_EQ(0u, plat::CreateDirectoryTree(Join(folder, plat::Format(L"Catalog\\S%010u", n))));
    if (!type.empty()) {
        BackupInfoRecord r;
        r.Version = version;
        r.BackupDetail.ID = std::to_wstring(n);
        r.BackupDetail.BackupType = type;
        r.BackupDetail.CompressType = L"0";
        r.BackupDetail.EncryptType = L"0";
        for (const Item& it : items) {
            BackupInfoRootItem root;
            root.Type = it.type;
            root.SubSessNo = std::to_wstring(it.subSession);
            root.CatalogFile = it.catalog;
            r.BackupDetail.RootItems.push_back(root);
        }
        EXPECT_EQ(0u, WriteBackupInfoXml(&r, Join(sess, L"BackupInfo.XML").c_str()));
    }
    return sess;
}

// The bytes of a "SessCfg.ses" as its layout gives them: kind GUID, count,
// 512 zero bytes, then each (session, state) pair.
inline std::string CfgBytes(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
    static const unsigned char kKind[16] = {0xBD, 0x18, 0xFD, 0xBA, 0x30, 0x75, 0xE3, 0x4F,
                                            0x8F, 0xE9, 0x22, 0x41, 0x5F, 0x86, 0xCE, 0x09};
    std::string b(reinterpret_cast<const char*>(kKind), 16);
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    u32(static_cast<uint32_t>(entries.size()));
    b.append(512, '\0');
    for (const auto& [session, state] : entries) {
        u32(session);
        u32(state);
    }
    return b;
}

inline std::string ReadCfg(const std::wstring& folder) {
    std::string bytes;
    (void)plat::ReadWholeFile(Join(folder, L"SessCfg.ses"), &bytes);  // a missing file reads as empty
    return bytes;
}
inline void WriteCfg(const std::wstring& folder, const std::string& bytes) {
    ASSERT_EQ(0u, plat::WriteFileAtomic(Join(folder, L"SessCfg.ses"), bytes));
}

// An exclusive lock of files under folder, asked for and given back at once:
// its result, and the holders that refused it.
inline DWORD Probe(const std::wstring& folder, const std::vector<std::wstring>& files,
                   std::vector<LockHolder>* holders) {
    IQxLock* probe = nullptr;
    EXPECT_EQ(0u, CreateIQxLock(&probe));
    LockRequest r;
    r.Mode = 99;
    r.Flag = kLockExclusive;
    r.Folder = folder;
    r.Description = L"probe";
    r.Files = files;
    const DWORD rc = probe->Lock(r, *holders);
    probe->Release();
    EXPECT_TRUE(rc == 0 || rc == ERROR_LOCK_FAILED) << rc;
    return rc;
}

// The files that other locks hold under folder, among paths (each probed
// alone), in paths' order.
inline std::vector<std::wstring> HeldAmong(const std::wstring& folder, const std::vector<std::wstring>& paths) {
    std::vector<std::wstring> held;
    for (const std::wstring& p : paths) {
        std::vector<LockHolder> holders;
        if (Probe(folder, {p}, &holders) == ERROR_LOCK_FAILED) held.push_back(p);
    }
    return held;
}

// The files each holder of a lock under folder holds (a refused exclusive
// lock of the whole folder lists them), sorted.
inline std::vector<std::vector<std::wstring>> HoldersFiles(const std::wstring& folder) {
    std::vector<LockHolder> holders;
    Probe(folder, {L"Index", L"VStore", L"Catalog", L"ToPurge"}, &holders);
    std::vector<std::vector<std::wstring>> files;
    for (const LockHolder& h : holders) {
        std::vector<std::wstring> f;
        for (const LockedFile& lf : h.Files) f.push_back(lf.Path);
        std::sort(f.begin(), f.end());
        files.push_back(f);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The three standard paths of each session from first to last, sorted.
inline std::vector<std::wstring> StandardPaths(DWORD first, DWORD last) {
    std::vector<std::wstring> p;
    for (DWORD n = first; n <= last; ++n) {
        p.push_back(plat::Format(L"Index\\S%010u.idx", n));
        p.push_back(SessRel(n));
        p.push_back(plat::Format(L"Catalog\\S%010u", n));
    }
    std::sort(p.begin(), p.end());
    return p;
}

struct SessLockDeleter {
    void operator()(IQxSessLck* l) const { l->Release(); }
};
using SessLockPtr = std::unique_ptr<IQxSessLck, SessLockDeleter>;

inline SessLockPtr NewSessLock(int32_t type) {
    IQxSessLck* raw = nullptr;
    EXPECT_EQ(0u, CreateIQxSessLck(type, &raw));
    EXPECT_NE(nullptr, raw);
    return SessLockPtr(raw);
}

inline SessionLockRequest SessRequest(const std::wstring& dest, std::vector<uint32_t> sessions, uint32_t method = 1,
                                      uint32_t timeoutMs = 0) {
    SessionLockRequest r;
    r.TimeoutMs = timeoutMs;
    r.Method = method;
    r.Destination = dest;
    r.Description = L"test job";
    r.SessionNumbers = std::move(sessions);
    return r;
}

// One chain of two folders: A holds sessions 1 to 5 (1 and 4 full), B holds
// 6 to 9 (incremental). Neither has its list of full sessions yet.
class TwoFolderChain : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = drive_.Folder(L"A");
        b_ = drive_.Folder(L"B");
        LinkChain({a_, b_});
        for (DWORD n = 1; n <= 5; ++n) AddSession(a_, n, n == 1 || n == 4 ? L"Full" : L"Incremental");
        for (DWORD n = 6; n <= 9; ++n) AddSession(b_, n, L"Incremental");
    }
    Drive drive_;
    std::wstring a_, b_;
};

inline DWORD Lck(const SessLockPtr& lock, const SessionLockRequest& request,
                 std::vector<SessionLockHolder>* holders = nullptr) {
    return lock->LckSess(&request, holders);
}

}  // namespace keeper_test
