// Names below a root reach nothing outside it, whatever links are planted
// there or swapped in while an operation runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "BeneathRoot.h"
#include "FolderIndex.h"
#include "TestSupport.h"
#include "Text.h"

using namespace plat;

namespace {

size_t EntriesIn(const std::string& folder) {
    std::vector<DirEntry> entries;
    EXPECT_EQ(0u, HostFs().List(FromUtf8(folder), &entries));
    return entries.size();
}

struct BeneathRootTest : ::testing::Test {
    void SetUp() override {
        root = nox_test::MakeTempFolder("root");
        outside = nox_test::MakeTempFolder("outside");
        nox_test::WriteHostFile(outside + "/victim", "precious");
    }
    std::string root, outside;
};

TEST_F(BeneathRootTest, NamesResolveWithoutCaseAndNeverThroughALink) {
    ASSERT_EQ(0, mkdir((root + "/Folder").c_str(), 0700));
    nox_test::WriteHostFile(root + "/Folder/File", "inside");
    ASSERT_EQ(0, symlink(outside.c_str(), (root + "/Folder/away").c_str()));
    ASSERT_EQ(0, symlink((outside + "/victim").c_str(), (root + "/link").c_str()));
    const BeneathRoot below(FromUtf8(root) + L"\\");
    std::unique_ptr<IFile> file;
    ASSERT_EQ(0u, below.Open(L"folder\\FILE", OpenMode::Read(), &file));
    std::string bytes(6, '\0');
    EXPECT_EQ(0u, ReadExact(*file, 0, bytes.data(), bytes.size()));
    EXPECT_EQ("inside", bytes);
    file.reset();
    FileInfo info;
    EXPECT_EQ(0u, below.GetInfo(L"\\Folder\\.\\File", &info));
    EXPECT_EQ(6u, info.size);
    EXPECT_EQ(0u, below.GetInfo(L"", &info));
    EXPECT_TRUE(info.IsDirectory());

    const OpenMode create = OpenMode::ReadWrite(Disposition::CreateAlways);
    for (const std::wstring& name : {std::wstring(L"Folder\\away\\victim"), std::wstring(L"link"),
                                     std::wstring(L"LINK"), std::wstring(L"Folder\\away\\new")}) {
        SCOPED_TRACE(ToUtf8(name));
        EXPECT_EQ(ERROR_ACCESS_DENIED, below.Open(name, OpenMode::Read(), &file));
        EXPECT_EQ(ERROR_ACCESS_DENIED, below.Open(name, create, &file));
        EXPECT_EQ(ERROR_ACCESS_DENIED, below.GetInfo(name, &info));
        EXPECT_EQ(ERROR_ACCESS_DENIED, below.Delete(name));
        EXPECT_EQ(ERROR_ACCESS_DENIED, below.Rename(name, L"taken", true));
        EXPECT_EQ(ERROR_ACCESS_DENIED, below.Rename(L"Folder\\File", name, true));
    }
    EXPECT_EQ(ERROR_ACCESS_DENIED, below.CreateDirectory(L"Folder\\away\\made"));
    EXPECT_EQ(ERROR_DIRECTORY, below.RemoveDirectory(L"Folder\\away"));
    std::vector<DirEntry> entries;
    EXPECT_EQ(ERROR_ACCESS_DENIED, below.List(L"Folder\\away", &entries));
    EXPECT_EQ(ERROR_ACCESS_DENIED, below.SyncDirectory(L"folder\\away"));
    EXPECT_EQ(ERROR_INVALID_NAME, below.Open(L"Folder\\..\\..\\x", create, &file));
    EXPECT_EQ(ERROR_INVALID_NAME, below.List(L"..", &entries));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, below.GetInfo(L"Folder\\missing", &info));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, below.GetInfo(L"missing\\x", &info));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, below.GetInfo(L"Folder\\File\\x", &info));

    // A listing names a link as itself: neither a folder nor a sized file.
    ASSERT_EQ(0u, below.List(L"FOLDER", &entries));
    ASSERT_EQ(2u, entries.size());
    for (const DirEntry& e : entries) {
        const bool link = e.name == L"away";
        EXPECT_EQ(link, (e.info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) << ToUtf8(e.name);
        EXPECT_FALSE(link && e.info.IsDirectory());
    }
    EXPECT_EQ("precious", nox_test::ReadHostFile(outside + "/victim"));
    EXPECT_EQ(1u, EntriesIn(outside));
}

// A folder below the root is swapped for a link to the outside and back
// again, as fast as a second thread can, while files and folders are made,
// renamed and deleted through it: none of them ever lands outside.
TEST_F(BeneathRootTest, AFolderSwappedForALinkMidWayNeverLeadsOut) {
    ASSERT_EQ(0, mkdir((root + "/f").c_str(), 0700));
    ASSERT_EQ(0, symlink(outside.c_str(), (root + "/link").c_str()));
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string f = root + "/f", held = root + "/held", link = root + "/link";
        while (!stop) {
            if (std::rename(f.c_str(), held.c_str()) != 0) continue;
            (void)std::rename(link.c_str(), f.c_str());  // f is now the link
            (void)std::rename(f.c_str(), link.c_str());
            (void)std::rename(held.c_str(), f.c_str());
        }
    });
    const BeneathRoot below(FromUtf8(root));
    int made = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::wstring name = L"f\\n" + std::to_wstring(i);
        std::unique_ptr<IFile> file;
        if (below.Open(name, OpenMode::ReadWrite(Disposition::CreateNew), &file) == 0) {
            ++made;
            file.reset();
            (void)below.Rename(name, name + L"r", false);
            (void)below.Delete(name + L"r");
        }
        (void)below.CreateDirectory(name + L"d");
        (void)below.RemoveDirectory(name + L"d");
    }
    stop = true;
    swapper.join();
    EXPECT_GT(made, 0);
    EXPECT_EQ(1u, EntriesIn(outside)) << "nothing was made outside the root";
    EXPECT_EQ("precious", nox_test::ReadHostFile(outside + "/victim"));
}

// Names made, renamed and deleted below a root are found without case at
// once, by the files layer too: creating a name again in another case opens
// (or refuses) the entry made, never a second file beside it.
TEST_F(BeneathRootTest, ItsChangesAreSeenAtOnceByNamesWithoutCase) {
    ASSERT_EQ(0, mkdir((root + "/Folder").c_str(), 0700));
    nox_test::WriteHostFile(root + "/Folder/old", "x");
    const BeneathRoot below(FromUtf8(root));
    const std::wstring host = FromUtf8(root);
    FileInfo info;
    // The look-ups without case read the folders once.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, below.GetInfo(L"folder\\missing", &info));
    const OpenMode createNew = OpenMode::ReadWrite(Disposition::CreateNew);
    std::unique_ptr<IFile> file;
    ASSERT_EQ(0u, below.Open(L"Folder\\Made", createNew, &file));
    file.reset();
    EXPECT_EQ(ERROR_FILE_EXISTS, below.Open(L"FOLDER\\MADE", createNew, &file));
    EXPECT_EQ(ERROR_FILE_EXISTS, HostFs().Open(host + L"\\folder\\made", createNew, &file));
    ASSERT_EQ(0u, below.Rename(L"folder\\MADE", L"Folder\\Moved", false));
    EXPECT_EQ(0u, below.GetInfo(L"FOLDER\\moved", &info));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, below.GetInfo(L"folder\\made", &info));
    ASSERT_EQ(0u, below.CreateDirectory(L"Other"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, below.GetInfo(L"OTHER\\missing", &info));
    ASSERT_EQ(0u, below.Rename(L"folder\\moved", L"other\\Kept", false));
    EXPECT_EQ(0u, below.GetInfo(L"OTHER\\KEPT", &info));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, below.GetInfo(L"FOLDER\\MOVED", &info));
    ASSERT_EQ(0u, below.Delete(L"Other\\KEPT"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, below.GetInfo(L"other\\kept", &info));
    ASSERT_EQ(0u, below.RemoveDirectory(L"OTHER"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, below.GetInfo(L"other\\kept", &info));
    EXPECT_EQ(0u, below.GetInfo(L"FOLDER\\OLD", &info));
    EXPECT_EQ(1u, EntriesIn(root)) << "nothing made twice";
    EXPECT_EQ(1u, EntriesIn(root + "/Folder")) << "nothing made twice";
}

// A file made beneath a root changes its own folder's entries only: it
// waits for no change of another folder (here the process's current one,
// which a name inside an open folder is no path of).
TEST_F(BeneathRootTest, ACreationWaitsOnlyForItsOwnFolder) {
    // A folder whose change lock is not the current folder's.
    std::string folder;
    for (int i = 0; folder.empty() && i < 100; ++i) {
        const std::string candidate = "Folder" + std::to_string(i);
        if (!folder_index::SharesChangeLock(root + "/" + candidate, ".")) folder = candidate;
    }
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(0, mkdir((root + "/" + folder).c_str(), 0700));
    const BeneathRoot below(FromUtf8(root));
    std::future<DWORD> made;
    {
        const folder_index::ChangeLock busy(".");
        made = std::async(std::launch::async, [&below, &folder] {
            std::unique_ptr<IFile> file;
            return below.Open(FromUtf8(folder) + L"\\made", OpenMode::ReadWrite(Disposition::CreateNew), &file);
        });
        EXPECT_EQ(std::future_status::ready, made.wait_for(std::chrono::seconds(20)))
            << "the creation waited for the current folder's change";
    }
    EXPECT_EQ(0u, made.get());
    EXPECT_EQ(1u, EntriesIn(root + "/" + folder));
}

// Deep names as written take one call for their folders: a root reached
// through a link is still the root, and a link at any depth below it, a
// folder of another case or a file in place of a folder answer as before.
TEST_F(BeneathRootTest, DeepNamesAsWrittenKeepEveryAnswer) {
    ASSERT_EQ(0, mkdir((root + "/a").c_str(), 0700));
    ASSERT_EQ(0, mkdir((root + "/a/B").c_str(), 0700));
    ASSERT_EQ(0, mkdir((root + "/a/B/c").c_str(), 0700));
    nox_test::WriteHostFile(root + "/a/B/c/Leaf", "deep");
    ASSERT_EQ(0, symlink(outside.c_str(), (root + "/a/B/c/away").c_str()));
    const std::string via = outside + "/root-link";
    ASSERT_EQ(0, symlink(root.c_str(), via.c_str()));
    const BeneathRoot below(FromUtf8(via));
    FileInfo info;
    EXPECT_EQ(0u, below.GetInfo(L"a\\B\\c\\Leaf", &info));
    EXPECT_EQ(4u, info.size);
    EXPECT_EQ(0u, below.GetInfo(L"a\\B\\c\\LEAF", &info));
    EXPECT_EQ(0u, below.GetInfo(L"A\\b\\C\\leaf", &info));
    EXPECT_EQ(0u, below.GetInfo(L"a\\B\\c", &info));
    EXPECT_TRUE(info.IsDirectory());
    std::unique_ptr<IFile> file;
    EXPECT_EQ(ERROR_ACCESS_DENIED, below.Open(L"a\\B\\c\\away\\victim", OpenMode::Read(), &file));
    EXPECT_EQ(ERROR_ACCESS_DENIED, below.GetInfo(L"a\\B\\c\\away", &info));
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              below.Open(L"a\\B\\c\\away\\new", OpenMode::ReadWrite(Disposition::CreateAlways), &file));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, below.GetInfo(L"a\\B\\c\\Leaf\\x", &info));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, below.GetInfo(L"a\\missing\\c\\Leaf", &info));
    ASSERT_EQ(0u, below.Open(L"A\\b\\c\\made", OpenMode::ReadWrite(Disposition::CreateNew), &file));
    file.reset();
    EXPECT_EQ(0u, below.Rename(L"a\\B\\C\\MADE", L"a\\b\\c\\Moved", false));
    EXPECT_EQ(0u, below.Delete(L"A\\B\\C\\moved"));
    EXPECT_EQ(2u, EntriesIn(root + "/a/B/c")) << "nothing made twice";
    EXPECT_EQ(2u, EntriesIn(outside));
    EXPECT_EQ("precious", nox_test::ReadHostFile(outside + "/victim"));
}

}  // namespace

// A rename within one folder walks to it once: its target still gets every
// answer a walk of its own gives (a link, a name in another case, a bad name).
TEST_F(BeneathRootTest, ARenameWithinOneFolderAnswersAsTwoWalks) {
    ASSERT_EQ(0, mkdir((root + "/Folder").c_str(), 0700));
    nox_test::WriteHostFile(root + "/Folder/File", "inside");
    nox_test::WriteHostFile(root + "/Folder/Other", "other");
    ASSERT_EQ(0, symlink((outside + "/victim").c_str(), (root + "/Folder/away").c_str()));
    const BeneathRoot below(FromUtf8(root));
    struct Case {
        const wchar_t *from, *to;
        bool replace;
        DWORD rc;
    };
    for (const Case& c : {Case{L"Folder\\File", L"Folder\\away", true, ERROR_ACCESS_DENIED},
                          Case{L"Folder\\FILE", L"FOLDER\\AWAY", false, ERROR_ACCESS_DENIED},
                          Case{L"Folder\\away", L"Folder\\new", true, ERROR_ACCESS_DENIED},
                          Case{L"Folder\\File", L"Folder\\OTHER", false, ERROR_ALREADY_EXISTS},
                          Case{L"Folder\\Missing", L"Folder\\new", false, ERROR_FILE_NOT_FOUND},
                          Case{L"Folder\\File", L"Folder\\..\\new", true, ERROR_INVALID_NAME}}) {
        SCOPED_TRACE(ToUtf8(c.from) + " -> " + ToUtf8(c.to));
        EXPECT_EQ(c.rc, below.Rename(c.from, c.to, c.replace));
    }
    EXPECT_EQ(3u, EntriesIn(root + "/Folder"));
    // Onto a name there in another case: that entry is replaced, no second one made.
    ASSERT_EQ(0u, below.Rename(L"folder\\file", L"Folder\\OTHER", true));
    EXPECT_EQ(2u, EntriesIn(root + "/Folder"));
    EXPECT_EQ("inside", nox_test::ReadHostFile(root + "/Folder/Other"));
    // And then found again under its other case, as a fresh walk finds it.
    FileInfo info;
    EXPECT_EQ(0u, below.GetInfo(L"FOLDER\\other", &info));
    EXPECT_EQ(6u, info.size);
    EXPECT_EQ(0u, below.Delete(L"Folder\\OTHER"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, below.GetInfo(L"Folder\\Other", &info));
    EXPECT_EQ("precious", nox_test::ReadHostFile(outside + "/victim"));
    EXPECT_EQ(1u, EntriesIn(outside));
}
