// Sessions for conversion: the intact session list (backup running, newest
// unfinished, sessions under merge), merge markers, the session lock in both
// modes (checked against a merge lock of another object) and the full-image
// test of a disk file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "CoreFuncsDestinations.h"
#include "RecoveryCore.h"
#include "SessionKeeper.h"
#include "Sessions/ConversionSessions.h"
#include "StandbyFuncsSessions.h"
#include "StandbyTestSupport.h"
#include "TestSupport.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

using standby_test::SessName;
using standby_test::W;

// A destination with sessions first..last: an index file each and a session
// folder whose information file has the status given.
std::string MakeDestination(uint32_t first, uint32_t last, const std::wstring& newestStatus = L"Finished") {
    const std::string root = nox_test::MakeTempFolder("dest");
    EXPECT_EQ(QxInitBackupDestForBackend(W(root).c_str(), L"", L"", L""), 0u);
    fs::create_directories(root + "/Index");
    for (uint32_t n = first; n <= last; ++n) {
        // The index file names its session folder (UTF-16LE).
        const std::string rel = "VStore\\" + SessName(n);
        std::string index;
        for (char c : rel) index += std::string{c, '\0'};
        nox_test::WriteHostFile(root + "/Index/" + SessName(n) + ".idx", index);
        const std::string folder = root + "/VStore/" + SessName(n);
        fs::create_directories(folder);
        fs::create_directories(root + "/Catalog/" + SessName(n));
        BackupInfoRecord r;
        r.Version = L"2.1";
        r.BackupStatus.Status = n == last ? newestStatus : L"Finished";
        r.BackupDetail.ID = std::to_wstring(n);
        r.BackupDetail.BackupType = n == first ? L"Full" : L"Incremental";
        r.BackupDetail.CompressType = L"0";
        r.BackupDetail.EncryptType = L"0";
        EXPECT_EQ(WriteBackupInfoXml(&r, W(folder + "/BackupInfo.XML").c_str()), 0u);
    }
    return root;
}

std::vector<uint32_t> Range(uint32_t a, uint32_t b) {
    std::vector<uint32_t> v;
    for (uint32_t n = a; n <= b; ++n) v.push_back(n);
    return v;
}

std::vector<uint32_t> Intact(const std::string& root) {
    void* h = nullptr;
    EXPECT_EQ(MPYX_OpenIntactSessionListHandle(W(root).c_str(), &h), 0u);
    uint32_t count = 0;
    const DWORD rc = MPYX_QueryIntactSessionList(h, nullptr, 0, &count);
    EXPECT_EQ(rc, count ? 234u : 0u);
    std::vector<uint32_t> numbers(count);
    EXPECT_EQ(MPYX_QueryIntactSessionList(h, numbers.data(), static_cast<int32_t>(count), &count), 0u);
    MPYX_CloseIntactSessionListHandle(h);
    return numbers;
}

TEST(ConversionSessions, IntactLists) {
    const std::string root = MakeDestination(1, 9);
    EXPECT_EQ(Intact(root), Range(1, 9));

    // A backup writes: the newest session is left out.
    nox_test::WriteHostFile(root + "/backup.lck", "");
    EXPECT_EQ(Intact(root), Range(1, 8));
    fs::remove(root + "/backup.lck");

    // Capacity 0 on a list of 8.
    const std::string unfinished = MakeDestination(1, 9, L"Active");
    void* h = nullptr;
    ASSERT_EQ(MPYX_OpenIntactSessionListHandle(W(unfinished).c_str(), &h), 0u);
    uint32_t count = 0;
    EXPECT_EQ(MPYX_QueryIntactSessionList(h, nullptr, 0, &count), 234u);
    EXPECT_EQ(count, 8u);
    MPYX_CloseIntactSessionListHandle(h);

    // A purge merges 3 and 4 into 5.
    fs::create_directories(root + "/ToPurge");
    nox_test::WriteHostFile(root + "/ToPurge/S0000000003.idx_step1", "");
    nox_test::WriteHostFile(root + "/ToPurge/s0000000004.IDX_STEP2", "");
    fs::create_directories(root + "/ToPurge/S0000000007.idx_step1");  // a folder is no marker
    std::vector<uint32_t> merging{42};
    EXPECT_EQ(MPYX_GetMergeSessions((W(root) + L"\\").c_str(), merging), 0u);
    EXPECT_EQ(merging, (std::vector<uint32_t>{3, 4, 42, 43}));  // appended to what was there, then sorted
    merging.clear();
    EXPECT_EQ(MPYX_GetMergeSessions(W(root).c_str(), merging), 0u);
    EXPECT_EQ(merging, (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_EQ(Intact(root), (std::vector<uint32_t>{1, 2, 6, 7, 8, 9}));
    nox_test::WriteHostFile(root + "/ToPurge/Sxyz.idx_step2", "");
    EXPECT_EQ(MPYX_GetMergeSessions(W(root).c_str(), merging), 0xFFFFFFFFu);

    // An empty destination: an empty list.
    const std::string empty = nox_test::MakeTempFolder("empty");
    EXPECT_EQ(Intact(empty), std::vector<uint32_t>{});

    EXPECT_EQ(MPYX_OpenIntactSessionListHandle(L"", &h), 0x80070057u);
    EXPECT_EQ(MPYX_OpenIntactSessionListHandle(W(root).c_str(), nullptr), 0x80070057u);
    EXPECT_EQ(MPYX_QueryIntactSessionList(nullptr, nullptr, 0, &count), 0x80004003u);
    MPYX_CloseIntactSessionListHandle(nullptr);
}

TEST(ConversionSessions, ManualModeLock) {
    const std::string root = MakeDestination(1, 9);
    fs::create_directories(root + "/ToPurge");
    for (const char* m : {"S0000000003.idx_step1", "S0000000004.idx_step1"})
        nox_test::WriteHostFile(root + "/ToPurge/" + m, "");
    // Merging 3 and 4 into 5.
    void* h = nullptr;
    EXPECT_EQ(HA_LockNoxSessions(W(root).c_str(), 6, 9, &h, 1), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h), PYX_MANUAL_LOCK_HANDLE);
    EXPECT_EQ(HA_UnlockCTF2(h), 0u);
    HA_UnlockNoxSessions(h);
    EXPECT_EQ(HA_LockNoxSessions(W(root).c_str(), 5, 9, &h, 1), kErrSessionsUnderMerge);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h), PYX_MANUAL_LOCK_HANDLE);
    EXPECT_EQ(HA_LockNoxSessions(L"", 5, 9, &h, 1), 0x80070057u);
    EXPECT_EQ(HA_LockNoxSessions(W(root).c_str(), 5, 9, nullptr, 1), 0x80070057u);
    EXPECT_EQ(HA_UnlockCTF2(nullptr), 0x80070057u);
    HA_UnlockNoxSessions(nullptr);
}

// Whether a merge of session n could lock it now (another lock object).
DWORD TryMerge(const std::string& root, uint32_t n) {
    IQxSessLck* merge = nullptr;
    EXPECT_EQ(CreateIQxSessLck(kSessLockMerge, &merge), 0u);
    SessionLockRequest r;
    r.TimeoutMs = 0;
    r.Destination = W(root);
    r.Description = L"merge";
    r.SessionNumbers = {n};
    const DWORD rc = merge->LckSess(&r, nullptr);
    merge->Release();
    return rc;
}

TEST(ConversionSessions, NormalModeLockKeepsMergesOut) {
    const std::string root = MakeDestination(1, 9);
    void* h = nullptr;
    ASSERT_EQ(HA_LockNoxSessions(W(root).c_str(), 2, 4, &h, 0), 0u);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(reinterpret_cast<uintptr_t>(h), PYX_MANUAL_LOCK_HANDLE);
    EXPECT_EQ(TryMerge(root, 3), 167u);
    EXPECT_EQ(TryMerge(root, 7), 0u);
    // The second metadata block of the locked sessions leaves the lock; the sessions stay locked.
    EXPECT_EQ(HA_UnlockCTF2(h), 0u);
    EXPECT_EQ(TryMerge(root, 3), 167u);
    HA_UnlockNoxSessions(h);
    EXPECT_EQ(TryMerge(root, 3), 0u);
}

// Turns a dynamic VHD into a differencing one: disk type 4 in both copies of
// its footer, checksums recomputed (a reader never opens the parent).
void MakeDifferencing(const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    for (std::streamoff at : {std::streamoff{0}, size - 512}) {
        unsigned char footer[512];
        f.seekg(at);
        f.read(reinterpret_cast<char*>(footer), 512);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(footer), 8), "conectix");
        footer[60] = 0, footer[61] = 0, footer[62] = 0, footer[63] = 4;
        std::memset(footer + 64, 0, 4);
        uint32_t sum = 0;
        for (unsigned char b : footer) sum += b;
        sum = ~sum;
        for (int i = 0; i < 4; ++i) footer[64 + i] = static_cast<unsigned char>(sum >> (24 - 8 * i));
        f.seekp(at);
        f.write(reinterpret_cast<const char*>(footer), 512);
    }
    ASSERT_TRUE(f.good());
}

TEST(ConversionSessions, SessionRootAndFullImages) {
    const std::string root = MakeDestination(1, 3);
    std::wstring holder;
    EXPECT_EQ(QueryQxSessRootByNum(W(root), 2, holder), 0u);
    EXPECT_EQ(holder, W(root));
    EXPECT_EQ(QueryQxSessRootByNum(W(root), 7, holder), 0u);
    EXPECT_EQ(holder, L"");

    if (std::system("qemu-img --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "qemu-img not installed";
    const std::string dir = nox_test::MakeTempFolder("img");
    const std::string base = dir + "/disk0000000001.vhd", child = dir + "/disk0000000002.vhd";
    ASSERT_EQ(std::system(("qemu-img create -q -f vpc '" + base + "' 4M").c_str()), 0);
    ASSERT_EQ(std::system(("qemu-img create -q -f vpc '" + child + "' 4M").c_str()), 0);
    MakeDifferencing(child);
    bool full = false;
    EXPECT_EQ(CheckIfIsFullNoxFile(W(base), nullptr, &full), 0u);
    EXPECT_TRUE(full);
    full = true;
    EXPECT_EQ(CheckIfIsFullNoxFile(W(child), nullptr, &full), 0u);
    EXPECT_FALSE(full);
    full = true;
    EXPECT_NE(CheckIfIsFullNoxFile(W(dir + "/none.vhd"), nullptr, &full), 0u);
    EXPECT_FALSE(full);
}

}  // namespace
