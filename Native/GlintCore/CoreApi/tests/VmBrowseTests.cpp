// The folder browse inside a virtual machine: the request as it lands in the
// shared block, the result file read back only from the program's own work
// folder, and whole requests answered by the direct restore program beside
// the tests, whose guest is a host folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Coding.h"
#include "CoreApiMount.h"
#include "CoreApiTestSupport.h"
#include "CoreApiVmBrowse.h"
#include "TestSupport.h"
#include "Text.h"
#include "VmBrowse/BrowseVM.h"

namespace {

// Runs the registration before main; the environment then belongs to GoogleTest.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

using coreapi::ReadBlockText;
using coreapi::ReadVmBrowseResult;
using coreapi::WriteVmBrowseRequest;

// E_INVALIDARG as a DWORD, the answer to any result file that is refused.
constexpr DWORD kUnusable = 0x80070057u;

TEST(VmBrowseBlock, RequestFieldsLandAtTheirOffsetsCutToFit) {
    // The fill byte is neither zero nor text, so a place that the request did not write stays
    // recognisable.
    std::vector<uint8_t> block(vmdr::kBlockSize, 0xEE);
    VM_BROWSE_REQUEST r;
    // Longer than its field. The 300 characters come back as 259 and the 600 of param7 as 519, so
    // an overlong text is cut and does not run into the field behind it.
    r.param1 = std::wstring(300, L'a');
    r.param2 = L"two";
    r.paramNumber = 77;
    r.param7 = std::wstring(600, L'7');
    r.param8 = L"eight";
    r.operation = kVmBrowseItem;
    r.folderPath = L"C:\\Users\\";
    r.itemName = L"file.txt";
    WriteVmBrowseRequest(block.data(), r);
    EXPECT_EQ(15u, plat::LoadLe<uint32_t>(block.data()));
    EXPECT_EQ(2u, plat::LoadLe<uint32_t>(block.data() + vmdr::kOperation));
    EXPECT_EQ(77u, plat::LoadLe<uint32_t>(block.data() + vmdr::kParamNumber));
    EXPECT_EQ(std::wstring(259, L'a'), ReadBlockText(block.data(), vmdr::kParam1, vmdr::kTextChars));
    EXPECT_EQ(L"two", ReadBlockText(block.data(), vmdr::kParam2, vmdr::kTextChars));
    EXPECT_EQ(std::wstring(519, L'7'), ReadBlockText(block.data(), vmdr::kParam7, vmdr::kParam7Chars));
    EXPECT_EQ(L"eight", ReadBlockText(block.data(), vmdr::kParam8, vmdr::kTextChars));
    EXPECT_EQ(L"C:\\Users\\", ReadBlockText(block.data(), vmdr::kFolderPath, vmdr::kTextChars));
    EXPECT_EQ(L"C:\\Users\\file.txt", ReadBlockText(block.data(), vmdr::kItemPath, vmdr::kTextChars));
    EXPECT_EQ(0xEE, block[4]);  // not written by the engine

    // Without the closing separator one is inserted, so both spellings of the folder give the same
    // item path.
    r.folderPath = L"C:\\Users";
    WriteVmBrowseRequest(block.data(), r);
    EXPECT_EQ(L"C:\\Users\\file.txt", ReadBlockText(block.data(), vmdr::kItemPath, vmdr::kTextChars));
    // A listing writes no item path.
    std::vector<uint8_t> list(vmdr::kBlockSize, 0);
    r.operation = kVmBrowseList;
    WriteVmBrowseRequest(list.data(), r);
    EXPECT_EQ(L"", ReadBlockText(list.data(), vmdr::kItemPath, vmdr::kTextChars));
}

// Builds a result file: a little-endian byte count, then the names in UTF-16LE, each closed by a
// null unit, then one more null unit as the end mark. For the single name "a" the list is 2 + 2 +
// 2 = 6 bytes, so the count is 6 and the file 10 bytes long. extraCount makes the count claim more
// than is there.
std::string ResultFile(const std::vector<std::wstring>& names, bool endMark = true, int extraCount = 0) {
    std::string list;
    for (const std::wstring& n : names) list += plat::ToUtf16LeBytes(n) + std::string(2, '\0');
    if (endMark) list += std::string(2, '\0');
    std::string file(4, '\0');
    plat::StoreLe<uint32_t>(file.data(), static_cast<uint32_t>(list.size() + extraCount));
    return file + list;
}

// A file is read when the reported path names it directly inside the work folder. Once it is
// accepted by place, it is deleted even if its content is refused; a file elsewhere is left alone.
TEST(VmBrowseResult, OnlyAWholeFileInTheWorkFolderIsRead) {
    const std::string dir = nox_test::MakeTempFolder("vmresult");
    const std::string work = dir + "/work";
    std::filesystem::create_directories(work);
    const std::wstring w = plat::FromUtf8(work);
    struct Case {
        const char* what;
        std::string path;  // where the file lies
        // The path handed to the reader, which can differ from where the file really lies, as with
        // the backslash and the ".." cases.
        std::string reported;
        std::string bytes;
        DWORD rc;
        size_t names;
        // Whether the reader must have removed the file.
        bool deleted;
    } cases[] = {
        {"three names", work + "/r.lst", work + "/r.lst", ResultFile({L"a", L"b dir", L"c.txt"}), 0, 3, true},
        {"no end mark", work + "/r.lst", work + "/r.lst", ResultFile({L"a", L"b"}, false), 0, 2, true},
        {"Windows separators", work + "/r.lst", work + "\\r.lst", ResultFile({L"x"}), 0, 1, true},
        {"two bytes", work + "/r.lst", work + "/r.lst", std::string(2, '\0'), kUnusable, 0, true},
        {"count past the end", work + "/r.lst", work + "/r.lst", ResultFile({L"a"}, true, 10), kUnusable, 0, true},
        {"outside the folder", dir + "/outside.lst", dir + "/outside.lst", ResultFile({L"a"}), kUnusable, 0, false},
        {"climbing out", dir + "/up.lst", work + "/../up.lst", ResultFile({L"a"}), kUnusable, 0, false},
        {"a sub-folder", work + "/sub/r.lst", work + "/sub/r.lst", ResultFile({L"a"}), kUnusable, 0, false},
        {"nothing reported", work + "/r.lst", "", ResultFile({L"a"}), kUnusable, 0, false},
        {"the folder itself", work + "/r.lst", work, ResultFile({L"a"}), kUnusable, 0, false},
    };
    for (const Case& c : cases) {
        std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
        nox_test::WriteHostFile(c.path, c.bytes);
        // The entry already present must survive, because the reader appends. Hence 1 + names
        // below, and the loop over paths that starts at 1.
        std::vector<FILE_LIST_ENTRY> entries(1);
        EXPECT_EQ(c.rc, ReadVmBrowseResult(w, plat::FromUtf8(c.reported), L"C:\\data", entries)) << c.what;
        EXPECT_EQ(1 + c.names, entries.size()) << c.what;
        for (size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(L"C:\\data", entries[i].strPath) << c.what;
        EXPECT_EQ(!c.deleted, std::filesystem::exists(c.path)) << c.what;
        // Removes what the reader left, so that the next case does not find this one's file. It
        // does nothing when the file is already gone.
        std::filesystem::remove(c.path);
    }
    std::vector<FILE_LIST_ENTRY> entries;
    // The place is acceptable but nothing is there, which gives the same code as a malformed file.
    EXPECT_EQ(kUnusable, ReadVmBrowseResult(w, plat::FromUtf8(work + "/missing.lst"), L"C:\\", entries));
}

// ---- Whole requests through the direct restore program ---------------------------------------

class VmBrowse : public ::testing::Test {
protected:
    // The guest is a host folder with three entries in Users and two at its top; the tests below
    // count on these numbers.
    void SetUp() override {
        guest_ = nox_test::MakeTempFolder("guest");
        std::filesystem::create_directories(guest_ + "/Users/docs");
        nox_test::WriteHostFile(guest_ + "/Users/a.txt", "a");
        nox_test::WriteHostFile(guest_ + "/Users/b.txt", "b");
        nox_test::WriteHostFile(guest_ + "/boot.ini", "boot");
    }
    // Runs after failed requests as well, so an error path that leaves its work folder behind
    // fails the test.
    void TearDown() override {
        // Every request's work folder is gone again.
        wchar_t temp[1024] = {};
        // The product reports a Windows-style path, which has to be mapped to a host path before
        // the file system calls.
        ASSERT_EQ(0u, QxGetNoxBinTmpDir(temp, 1024));
        std::string host;
        ASSERT_EQ(0u, plat::MapPath(temp, &host));
        // The folder may not exist if no request has created it.
        if (std::filesystem::exists(host)) {
            EXPECT_TRUE(std::filesystem::is_empty(host)) << host;
        }
    }

    // param1 tells the restore program which folder plays the guest, and param8 which fault to act
    // out.
    VM_BROWSE_REQUEST Request(uint32_t operation, const std::wstring& folder, const std::wstring& fault = L"") const {
        VM_BROWSE_REQUEST r;
        r.param1 = plat::FromUtf8(guest_);
        r.param8 = fault;
        r.operation = operation;
        r.folderPath = folder;
        return r;
    }

    // Creates and releases its own browse object for each call and uses no fixture state, so
    // threads can call it side by side.
    static DWORD Browse(const VM_BROWSE_REQUEST& r, std::vector<FILE_LIST_ENTRY>* entries) {
        IBrowseVMHierarchy* browse = nullptr;
        EXPECT_EQ(0u, CreateIBrowseVMHierarchy(&browse));
        // A nonzero result that none of the tests expects, so a failed creation cannot pass for an
        // answer.
        if (!browse) return 8;
        const DWORD rc = browse->BrowseVMFolder(*entries, r);
        browse->Release();
        return rc;
    }

    std::string guest_;
};

std::vector<std::wstring> Names(const std::vector<FILE_LIST_ENTRY>& entries) {
    std::vector<std::wstring> names;
    for (const FILE_LIST_ENTRY& e : entries) names.push_back(e.strName);
    return names;
}

TEST_F(VmBrowse, ListsAFolderOfTheGuest) {
    std::vector<FILE_LIST_ENTRY> entries;
    ASSERT_EQ(0u, Browse(Request(kVmBrowseList, L"Users"), &entries));
    // Upper case sorts before lower case, which is why "Users" precedes "boot.ini" in the second
    // listing.
    EXPECT_EQ((std::vector<std::wstring>{L"a.txt", L"b.txt", L"docs"}), Names(entries));
    for (const FILE_LIST_ENTRY& e : entries) {
        // The path is returned just as it was requested. Attributes and size stay 0, even for the
        // folder "docs", because the result list carries names alone.
        EXPECT_EQ(L"Users", e.strPath);
        EXPECT_EQ(0u, e.dwFileAttributes);
        EXPECT_EQ(0u, e.nFileSizeLow);
    }
    // ReadVmBrowseResult appends, so entries of the first request would otherwise be counted
    // again.
    entries.clear();
    ASSERT_EQ(0u, Browse(Request(kVmBrowseList, L"\\"), &entries));
    EXPECT_EQ((std::vector<std::wstring>{L"Users", L"boot.ini"}), Names(entries));
    EXPECT_EQ(L"\\", entries[0].strPath);
}

TEST_F(VmBrowse, ItemRequestsAndOtherOperationsGiveNoEntries) {
    std::vector<FILE_LIST_ENTRY> entries;
    VM_BROWSE_REQUEST r = Request(kVmBrowseItem, L"Users\\");
    r.itemName = L"a.txt";
    EXPECT_EQ(0u, Browse(r, &entries));
    // An operation that is neither a listing nor an item request still succeeds, without entries.
    EXPECT_EQ(0u, Browse(Request(9, L"Users"), &entries));
    EXPECT_TRUE(entries.empty());
}

TEST_F(VmBrowse, FaultyAnswersAreRefused) {
    // The planted file is well formed, so its location is the sole ground for refusing it.
    const std::string outside = nox_test::MakeTempFolder("outside") + "/keep.lst";
    nox_test::WriteHostFile(outside, ResultFile({L"planted"}));
    struct Case {
        std::wstring fault;
        DWORD rc;
    } cases[] = {
        {L"short-result", kUnusable},
        {L"result-at:" + plat::FromUtf8(outside), kUnusable},
        {L"result-at:/etc/passwd", kUnusable},
        {L"no-answer", 1067},
    };
    for (const Case& c : cases) {
        std::vector<FILE_LIST_ENTRY> entries;
        EXPECT_EQ(c.rc, Browse(Request(kVmBrowseList, L"Users", c.fault), &entries)) << plat::ToUtf8(c.fault);
        EXPECT_TRUE(entries.empty());
    }
    EXPECT_EQ(ResultFile({L"planted"}), nox_test::ReadHostFile(outside));  // never read, never deleted
}

// Two requests at once must each keep their own block and work folder. If they were mixed up, the
// counts 3 and 2 would not hold.
TEST_F(VmBrowse, RequestsInParallelKeepApart) {
    std::vector<FILE_LIST_ENTRY> users, root;
    // Start values other than 0, so a thread that stored no result is noticed.
    DWORD rcUsers = 1, rcRoot = 1;
    std::thread a([&] { rcUsers = Browse(Request(kVmBrowseList, L"Users"), &users); });
    std::thread b([&] { rcRoot = Browse(Request(kVmBrowseList, L"/"), &root); });
    // Both joins must come before the results are read, since the threads write to these locals
    // through references.
    a.join();
    b.join();
    EXPECT_EQ(0u, rcUsers);
    EXPECT_EQ(0u, rcRoot);
    EXPECT_EQ(3u, users.size());
    EXPECT_EQ(2u, root.size());
}

}  // namespace
