// The common helpers, the working area and the handle-id registry.
#include <gtest/gtest.h>

#include <list>
#include <set>
#include <thread>

#include "CloudTestHome.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Helpers/CloudHelpers.h"

namespace {

using HelpersTest = CloudHomeTest;

// A text with n separators gives n + 1 pieces, so "a,,b," gives four and an empty text gives one
// empty piece.
TEST(SplitString, KeepsEveryPieceBetweenSeparators) {
    const std::vector<std::pair<std::wstring, std::vector<std::wstring>>> cases = {
        {L"", {L""}},       {L"abc", {L"abc"}}, {L"a,b", {L"a", L"b"}}, {L"a,,b,", {L"a", L"", L"b", L""}},
        {L",", {L"", L""}},
    };
    for (const auto& [text, pieces] : cases) {
        // The container starts with an element to show that pieces are appended and earlier
        // content stays.
        std::vector<std::wstring> got = {L"kept"};
        SplitString(text, L',', got);
        std::vector<std::wstring> want = {L"kept"};
        want.insert(want.end(), pieces.begin(), pieces.end());
        EXPECT_EQ(want, got) << plat::ToUtf8(text);
    }
    // The container type is the caller's choice; a list works like a vector.
    std::list<std::wstring> list;
    SplitString(L"x\\y", L'\\', list);
    EXPECT_EQ((std::list<std::wstring>{L"x", L"y"}), list);
}

TEST(NumberText, DecimalWithoutGrouping) {
    EXPECT_EQ(L"-1", IntToWString(-1));
    EXPECT_EQ(L"4294967295", UIntToWString(4294967295u));
    // The largest unsigned and smallest signed values show that no digit is lost and no sign is
    // mixed up.
    EXPECT_EQ(L"18446744073709551615", UInt64ToWString(~0ull));
    EXPECT_EQ(L"-9223372036854775808", Int64ToWString(INT64_MIN));
    // A null pointer counts as empty text.
    EXPECT_EQ(L"", WCharsToWString(nullptr));
    EXPECT_EQ(L"text", ToWString(L"text"));
}

TEST(Locks, AreRecursiveForTheOwningThread) {
    CLockObject lock;
    CScopedLock outer(lock);
    CScopedLock inner(lock);  // would hang if the lock were not recursive
    // This gives back one of two levels. The outer lock still holds the section, so the other
    // thread must fail to get it.
    inner.Unlock();
    // Starts as true, so the check cannot pass unless the thread really ran and was refused.
    bool otherGotIt = true;
    // The attempt has to come from another thread, since the owner would get a recursive lock
    // again.
    std::thread other([&] { otherGotIt = lock.Section()->try_lock(); });
    other.join();
    EXPECT_FALSE(otherGotIt);
}

TEST_F(HelpersTest, WorkingAreaAndConfigurationLieBelowTheHomeFolder) {
    std::wstring home = plat::FromUtf8(m_home);
    CCloudGlobals* g = CCloudGlobals::GetInstance();
    EXPECT_EQ(home + L"\\VTQ", g->GetVTQFolder());
    EXPECT_EQ(home + L"\\VTQ\\Config\\VTQConfig.ini", GetConfigFilePath());
    for (const char* folder : {"VTQ/Config", "VTQ/Cache", "VTQ/Stats", "VTQ/ErrorCache/SyncData", "VTQ/Log"})
        EXPECT_TRUE(plat::IsDirectory(plat::FromUtf8(m_home + "/" + folder))) << folder;
    EXPECT_EQ(g->GetLog(), CGLLog::Instance());

    std::wstring first = g->MakeDirCacheFilePath(), second = g->MakeDirCacheFilePath();
    EXPECT_NE(first, second);
    // With a start of 0, rfind() can match at the beginning alone, which makes this a prefix test.
    EXPECT_EQ(0u, first.rfind(home + L"\\VTQ\\Cache\\", 0));
    EXPECT_EQ(L".dir", first.substr(first.size() - 4));
    // The name part is 36 characters, followed by the four of ".dir".
    EXPECT_EQ(36u + 4, plat::FileNamePart(first).size());
    std::wstring meta = g->MakeMetaCacheFilePath();
    EXPECT_EQ(L".meta", meta.substr(meta.size() - 5));
    // Making a path only picks a name; no file is created for it.
    EXPECT_FALSE(plat::PathExists(first));

    // A trailing backslash is dropped, so paths built from the home folder do not get a double
    // one.
    SetHomeFolder(home + L"\\");
    EXPECT_EQ(home, GetHomeFolder());
}

TEST_F(HelpersTest, ConfigIntegersAndTheDebugLevel) {
    // The level without a configuration is 1, while a negative value below is raised to 0, not to
    // this default.
    EXPECT_EQ(1, GetDebugLevel());  // no configuration file
    SetConfig("[DEBUG]\nValue=-4\n[VTQ_CONFIG]\nUploadSpeed=512\n");
    EXPECT_EQ(0, GetDebugLevel());
    // Section and key are found whatever their case.
    EXPECT_EQ(512, GetConfigInt(L"vtq_config", L"uploadspeed", 7));
    EXPECT_EQ(7, GetConfigInt(L"VTQ_CONFIG", L"Missing", 7));
    SetConfig("[DEBUG]\nValue=3\n");
    // The level follows the new file at once, so it is not kept from the earlier calls.
    EXPECT_EQ(3, GetDebugLevel());
}

TEST_F(HelpersTest, FileExistsFindsFilesFoldersAndPatterns) {
    std::wstring home = plat::FromUtf8(m_home);
    nox_test::WriteHostFile(m_home + "/data.bin", "x");
    EXPECT_TRUE(FileExists(home + L"\\data.bin"));
    EXPECT_TRUE(FileExists(home + L"\\VTQ"));
    // A folder is found by its plain name, but not with a trailing backslash.
    EXPECT_FALSE(FileExists(home + L"\\VTQ\\"));
    EXPECT_FALSE(FileExists(home + L"\\missing.bin"));
    // Patterns ignore case too: "*.BIN" finds data.bin.
    EXPECT_TRUE(FileExists(home + L"\\*.BIN"));
    EXPECT_TRUE(FileExists(home + L"\\dat?.bin"));
    EXPECT_FALSE(FileExists(home + L"\\*.txt"));
}

TEST_F(HelpersTest, HandleIdsAreUniqueWhileInUse) {
    CCloudGlobals* g = CCloudGlobals::GetInstance();
    uint32_t a = g->AllocateHandleId(), b = g->AllocateHandleId();
    EXPECT_NE(0u, a);
    EXPECT_NE(a, b);
    g->ReleaseHandleId(a);
    g->ReleaseHandleId(12345678);  // not in use: ignored

    std::vector<std::thread> threads;
    // The eight inner vectors exist before a thread starts and each thread appends to its own, so
    // the test needs no lock and the registry alone is under contention.
    std::vector<std::vector<uint32_t>> ids(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) ids[t].push_back(g->AllocateHandleId());
        });
    for (auto& t : threads) t.join();
    // Only b is still in use. The released a may be handed out again, so it must not be in the
    // set.
    std::set<uint32_t> all = {b};
    for (const auto& list : ids)
        for (uint32_t id : list) {
            // Ids stay positive when read as signed 32-bit numbers, and 0 is not handed out.
            EXPECT_TRUE(id >= 1 && id <= 0x7FFFFFFFu);
            EXPECT_TRUE(all.insert(id).second) << "id handed out twice: " << id;
        }
}

}  // namespace
