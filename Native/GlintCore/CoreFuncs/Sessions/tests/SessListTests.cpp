// The registry session list: the documented examples, keeping the writer's
// bytes and the value's type, concurrent writers of several processes, and a
// write that cannot be made being reported.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Registry.h"
#include "Sessions/SessList.h"
#include "TestSupport.h"

namespace {

constexpr const wchar_t* kKey = L"SOFTWARE\\ZQ\\SessListTest";
constexpr const wchar_t* kValue = L"SessionList";

uint64_t Item(uint32_t number, uint32_t tag = 0xA5A50000u) { return (uint64_t{tag} << 32) | number; }

std::string Bytes(const std::vector<uint64_t>& items) {
    return std::string(reinterpret_cast<const char*>(items.data()), items.size() * 8);
}

void Store(const std::string& bytes, DWORD type = REG_BINARY) {
    plat::RegKey k;
    ASSERT_EQ(0, k.Create(HKEY_LOCAL_MACHINE, kKey));
    ASSERT_EQ(0, plat::RegSetBinary(k.get(), kValue, bytes.data(), bytes.size(), type));
}

std::string Stored(DWORD* type = nullptr) {
    plat::RegKey k;
    if (k.Open(HKEY_LOCAL_MACHINE, kKey) != 0) return "<no key>";
    std::string bytes;
    if (plat::RegGetBinary(k.get(), kValue, &bytes, type) != 0) return "<no value>";
    return bytes;
}

std::vector<uint32_t> Numbers(const std::string& bytes) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        uint32_t n;
        std::memcpy(&n, bytes.data() + i, 4);
        out.push_back(n);
    }
    return out;
}

class SessListTest : public ::testing::Test {
protected:
    void SetUp() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey); }
};

TEST_F(SessListTest, AppendingToTwelveBytesKeepsTheFirstItemDropsTheTailAndKeepsTheType) {
    Store(Bytes({Item(3)}) + "xyzw", REG_NONE);
    ASSERT_EQ(0u, QxSetSessionItem(Item(8, 0x11223344u), kKey, kValue, false));
    DWORD type = 99;
    const std::string bytes = Stored(&type);
    EXPECT_EQ(Bytes({Item(3), Item(8, 0x11223344u)}), bytes);
    EXPECT_EQ(REG_NONE, type);
}

TEST_F(SessListTest, AppendingCreatesTheKeyOnlyWhenAsked) {
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxSetSessionItem(Item(1), kKey, kValue, false));
    EXPECT_EQ("<no key>", Stored());
    ASSERT_EQ(0u, QxSetSessionItem(Item(1), kKey, kValue, true));
    DWORD type = 99;
    EXPECT_EQ(Bytes({Item(1)}), Stored(&type));
    EXPECT_EQ(REG_NONE, type) << "a new value is written with the type it was read with";
}

struct RewriteCase {
    const char* name;
    std::vector<uint32_t> before;
    bool renumber;  // else remove
    DWORD a, b;
    std::vector<uint32_t> after;  // empty with expectUnchanged: no write
    bool expectUnchanged;
};

TEST_F(SessListTest, RenumberingAndRemovingFollowTheDocumentedExamples) {
    const RewriteCase cases[] = {
        {"renumber 5 to 9 in 3,5,7,5", {3, 5, 7, 5}, true, 5, 9, {3, 9, 7}, false},
        {"renumber an absent session", {3, 7}, true, 5, 9, {}, true},
        {"remove 4..6 from 3,4,5,7", {3, 4, 5, 7}, false, 4, 6, {3, 7}, false},
        {"remove 1..9 from 3,4,5,7", {3, 4, 5, 7}, false, 1, 9, {}, false},
        {"remove a range that is not listed", {3, 7}, false, 4, 6, {}, true},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> items;
        for (uint32_t n : c.before) items.push_back(Item(n, 0xC0DE0000u + n));
        Store(Bytes(items));
        const DWORD rc = c.renumber ? QxUpdateSessionItemById(c.a, c.b, kKey, kValue)
                                    : QxDeleteSessionItemsById(c.a, c.b, kKey, kValue);
        EXPECT_EQ(0u, rc);
        const std::string after = Stored();
        if (c.expectUnchanged) {
            EXPECT_EQ(Bytes(items), after);
            continue;
        }
        EXPECT_EQ(c.after, Numbers(after));
        EXPECT_EQ(c.after.size() * 8, after.size());
        // The writer's four bytes travel with their item, a renumbered one too.
        for (size_t i = 0; i < c.after.size(); ++i) {
            uint32_t tag;
            std::memcpy(&tag, after.data() + i * 8 + 4, 4);
            const uint32_t original = c.renumber && c.after[i] == c.b ? c.a : c.after[i];
            EXPECT_EQ(0xC0DE0000u + original, tag);
        }
    }
}

TEST_F(SessListTest, ReadingGivesNothingBelowOneItemAndTheItemsOtherwise) {
    Store(std::string(7, 'x'));
    uint64_t* items = reinterpret_cast<uint64_t*>(0x1);
    DWORD count = 5;
    EXPECT_EQ(0u, QxGetSessionItems(&items, &count, kKey, kValue));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(reinterpret_cast<uint64_t*>(0x1), items) << "the out array is left as it was";

    Store(Bytes({Item(4), Item(6)}) + "zz");
    items = nullptr;
    ASSERT_EQ(0u, QxGetSessionItems(&items, &count, kKey, kValue));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(Item(4), items[0]);
    EXPECT_EQ(Item(6), items[1]);
    EXPECT_TRUE(QxFreeSessionItem(items));
    EXPECT_TRUE(QxFreeSessionItem(nullptr));
}

TEST_F(SessListTest, AMissingKeyIsNotFoundForReadersAndNoChangeForRewriters) {
    uint64_t* items = nullptr;
    DWORD count = 3;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxGetSessionItems(&items, &count, kKey, kValue));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0u, QxUpdateSessionItemById(1, 2, kKey, kValue));
    EXPECT_EQ(0u, QxDeleteSessionItemsById(1, 2, kKey, kValue));
    EXPECT_EQ("<no key>", Stored());
}

// Writers of several processes at once lose none of each other's items.
TEST_F(SessListTest, ConcurrentAppendsOfSeveralProcessesAreAllKept) {
    ASSERT_EQ(0u, QxSetSessionItem(Item(0), kKey, kValue, true));
    constexpr int kChildren = 4, kEach = 20;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c)
        children.push_back(nox_test::RunInChild([c]() -> int {
            for (int i = 0; i < kEach; ++i)
                if (QxSetSessionItem(Item(static_cast<uint32_t>(1000 * (c + 1) + i)), kKey, kValue, false)) return 1;
            return 0;
        }));
    for (pid_t p : children) EXPECT_EQ(0, nox_test::WaitChild(p));
    EXPECT_EQ(size_t{1 + kChildren * kEach}, Numbers(Stored()).size());

    // Removals racing with appends: every appended item that was not in the
    // removed range survives.
    pid_t remover = nox_test::RunInChild([]() -> int {
        for (int i = 0; i < kEach; ++i)
            if (QxDeleteSessionItemsById(1000 + i, 1000 + i, kKey, kValue)) return 1;
        return 0;
    });
    pid_t appender = nox_test::RunInChild([]() -> int {
        for (int i = 0; i < kEach; ++i)
            if (QxSetSessionItem(Item(static_cast<uint32_t>(9000 + i)), kKey, kValue, false)) return 1;
        return 0;
    });
    EXPECT_EQ(0, nox_test::WaitChild(remover));
    EXPECT_EQ(0, nox_test::WaitChild(appender));
    EXPECT_EQ(size_t{1 + kChildren * kEach - kEach + kEach}, Numbers(Stored()).size());
}

// While another writer holds the registry past the wait limit, the update
// cannot be made: it is reported, not answered with success.
TEST_F(SessListTest, AnUpdateThatCannotBeWrittenIsReported) {
    Store(Bytes({Item(3), Item(5)}));
    HTRANSACTION holder = CreateTransaction();
    ASSERT_NE(nullptr, holder);
    const DWORD renumber = QxUpdateSessionItemById(5, 9, kKey, kValue);
    const DWORD append = QxSetSessionItem(Item(7), kKey, kValue, false);
    CloseTransaction(holder);
    EXPECT_NE(0u, renumber);
    EXPECT_NE(0u, append);
    EXPECT_EQ((std::vector<uint32_t>{3, 5}), Numbers(Stored()));
}

}  // namespace
