// Trees below a root: walks that never pass through a link planted in them,
// copies that keep the source's modes, folders made shared or as they
// replace, swaps of whole folders, and the temporaries of ended writers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "BeneathTree.h"
#include "TestSupport.h"
#include "Text.h"

using namespace plat;

namespace {

namespace fs = std::filesystem;

// lstat looks at the entry itself, so a link gives its own mode and not its target's. The mask
// keeps the set-id and sticky bits, so a set-id bit left on a copy would show up. A path that
// can't be read gives 0.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// False for a missing path too, so a true answer proves both that the entry exists and that it is
// still a link.
bool IsLinkAt(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A pid that no process has any more: a child's, reaped.
unsigned EndedPid() {
    // An ended child keeps its pid until it is waited for, so the reaping is what frees the
    // number.
    const pid_t child = ::fork();
    // _exit runs no exit handlers and flushes no stdio buffers, which the child holds as copies of
    // the test program's own.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<unsigned>(child);
}

// Each test gets two separate folders: root, to which the calls under test are confined, and
// outside, where the planted links point. Damage done through a link shows up at victim.
struct BeneathTreeTest : ::testing::Test {
    void SetUp() override {
        root = nox_test::MakeTempFolder("tree");
        outside = nox_test::MakeTempFolder("outside");
        nox_test::WriteHostFile(outside + "/victim", "precious");
        ::chmod((outside + "/victim").c_str(), 0640);
    }
    // Checks existence, content and mode, so a delete, a write or a chmod that reached victim is
    // noticed. Other entries in the folder are not looked at, which lets a test add its own there.
    bool OutsideIntact() const {
        return fs::exists(outside + "/victim") && nox_test::ReadHostFile(outside + "/victim") == "precious" &&
               ModeOf(outside + "/victim") == 0640;
    }
    std::string root, outside;
};

TEST_F(BeneathTreeTest, DeletesNeverPassThroughALink) {
    const BeneathRoot below(FromUtf8(root));
    // A read-only file and a folder without write permission must not stop the delete: removing an
    // entry needs write permission on the folder that holds it, not on the entry.
    fs::create_directories(root + "/t/sub/locked");
    nox_test::WriteHostFile(root + "/t/sub/ro", "r");
    ::chmod((root + "/t/sub/ro").c_str(), 0444);
    ::chmod((root + "/t/sub/locked").c_str(), 0500);
    // One link to a folder deep in the tree and one to a file near its top. A walk that entered
    // the first would reach victim.
    fs::create_directory_symlink(outside, root + "/t/sub/away");
    fs::create_symlink(outside + "/victim", root + "/t/file-link");
    EXPECT_EQ(0u, DeleteTreeBeneath(below, L"t"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/t")));
    EXPECT_TRUE(OutsideIntact());
    // A link named as the tree goes as the link.
    fs::create_directory_symlink(outside, root + "/l");
    EXPECT_EQ(0u, DeleteTreeBeneath(below, L"l"));
    // symlink_status does not follow the link, so a link left behind would count as existing
    // whatever became of its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/l")));
    EXPECT_TRUE(OutsideIntact());
    // Through a link: refused, nothing done.
    fs::create_directory_symlink(outside, root + "/l");
    // The folder really exists behind the link, so the refusal below can't come from a path that
    // is merely missing.
    fs::create_directories(outside + "/sub");
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), DeleteTreeBeneath(below, L"l\\sub"));
    EXPECT_TRUE(fs::exists(outside + "/sub"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), below.SetPermissions(L"l", 0777));
    nox_test::WriteHostFile(root + "/plain", "p");
    // Three different refusals: an entry that is no link, a name with a ".." part, and a path that
    // passes through a link on its way.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), below.RemoveLink(L"plain"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), below.RemoveLink(L"l\\..\\plain"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), below.RemoveLink(L"l\\victim"));
    EXPECT_TRUE(OutsideIntact());
    FileInfo info;
    // Describe answers for the link itself: the reparse attribute alone, with no directory
    // attribute although the target is a folder. GetInfo refuses the same path.
    ASSERT_EQ(0u, below.Describe(L"l", &info));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT), info.attributes);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), below.GetInfo(L"l", &info));
}

TEST_F(BeneathTreeTest, CopiesKeepModesAndLinksAndReplaceWhole) {
    // With this umask a plain mkdir gives 0700 and new files lose all group and other bits, so the
    // wider modes expected below must be set on purpose. The umask belongs to the whole process,
    // so the old one is put back at the end.
    const mode_t umask = ::umask(077);
    const BeneathRoot below(FromUtf8(root));
    fs::create_directories(root + "/src/sub");
    nox_test::WriteHostFile(root + "/src/run", "#!/bin/sh\n");
    ::chmod((root + "/src/run").c_str(), 04755);
    nox_test::WriteHostFile(root + "/src/sub/data", "new");
    ::chmod((root + "/src/sub/data").c_str(), 0644);
    fs::create_directory_symlink(outside, root + "/src/away");
    // Neither a nor a\b exists yet; the copy makes the missing parents as well.
    EXPECT_EQ(0u, CopyTreeBeneath(below, L"src", below, L"a\\b\\copy"));
    EXPECT_EQ(0755u, ModeOf(root + "/a"));
    // src/sub itself was made under the umask and is 0700, so 0755 is the mode for new folders and
    // not one taken from the source. Files do take the source's permission bits.
    EXPECT_EQ(0755u, ModeOf(root + "/a/b/copy/sub"));
    EXPECT_EQ(0755u, ModeOf(root + "/a/b/copy/run"));  // no set-id bit
    EXPECT_EQ(0644u, ModeOf(root + "/a/b/copy/sub/data"));
    ASSERT_TRUE(IsLinkAt(root + "/a/b/copy/away"));
    EXPECT_EQ(outside, fs::read_symlink(root + "/a/b/copy/away").string());
    // A file copy onto or from a link is refused.
    fs::create_symlink(outside + "/victim", root + "/flink");
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), CopyFileBeneath(below, L"src\\run", below, L"flink"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), CopyFileBeneath(below, L"flink", below, L"got"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), CopyFileBeneath(below, L"src\\run", below, L"src\\away\\x"));
    EXPECT_TRUE(OutsideIntact());
    // A refused copy leaves no empty target behind.
    EXPECT_FALSE(fs::exists(root + "/got"));
    // A folder replaced: its mode and its subfolders' modes stay, the old content goes.
    fs::create_directories(root + "/product/sub");
    // This file has no counterpart in src, so it tells a replacement from a merge.
    nox_test::WriteHostFile(root + "/product/old-only", "o");
    ::chmod((root + "/product").c_str(), 0751);
    ::chmod((root + "/product/sub").c_str(), 0750);
    FolderReplacement what;
    EXPECT_EQ(0u, ReplaceFolderBeneath(below, L"src", below, L"product", false, &what));
    EXPECT_TRUE(what.replaced);
    EXPECT_EQ(0u, what.oldTreeRemoval);
    // 0751 and 0750 differ from the 0755 of new folders and from the 0700 the umask would give, so
    // they can only come from the folder that was replaced.
    EXPECT_EQ(0751u, ModeOf(root + "/product"));
    EXPECT_EQ(0750u, ModeOf(root + "/product/sub"));
    EXPECT_EQ("new", nox_test::ReadHostFile(root + "/product/sub/data"));
    EXPECT_FALSE(fs::exists(root + "/product/old-only"));
    // Temporary names contain ".~"; neither the new tree nor the old one may remain beside product
    // under such a name.
    for (const auto& e : fs::directory_iterator(root))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(".~")) << e.path();
    // A link in the folder's place is refused and stays.
    fs::create_directory_symlink(outside, root + "/dlink");
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED),
              ReplaceFolderBeneath(below, L"src", below, L"dlink", false, &what));
    EXPECT_TRUE(IsLinkAt(root + "/dlink"));
    EXPECT_TRUE(OutsideIntact());
    // Two folders swapped at once, and a rename into another root.
    fs::create_directories(root + "/x");
    nox_test::WriteHostFile(root + "/x/m", "x");
    // Both names exist before and after. product now holds the file m, and x holds what had been
    // copied from src.
    EXPECT_EQ(0u, below.Exchange(L"x", below, L"product"));
    EXPECT_EQ("x", nox_test::ReadHostFile(root + "/product/m"));
    EXPECT_EQ("new", nox_test::ReadHostFile(root + "/x/sub/data"));
    const std::string other = nox_test::MakeTempFolder("other");
    EXPECT_EQ(0u, below.RenameTo(L"x", BeneathRoot(FromUtf8(other)), L"moved", false));
    EXPECT_EQ("new", nox_test::ReadHostFile(other + "/moved/sub/data"));
    // Even with the last argument true, a link is not accepted as the target of a rename.
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), below.RenameTo(L"product", below, L"dlink", true));
    ::umask(umask);
}

TEST_F(BeneathTreeTest, TheTemporariesOfEndedWritersGo) {
    const unsigned ended = EndedPid(), self = static_cast<unsigned>(::getpid());
    const std::string e = std::to_string(ended), s = std::to_string(self);
    // Two shapes count: name.~pid.number.tmp for files and name.~new.pid.number for folders. An
    // entry goes only if its shape, its kind on disk and an ended pid all agree. With 500 ended
    // and 600 running, a.bin.~500.1.tmp goes and b.bin.~600.2.tmp stays. The other rows break one
    // condition each, such as a folder with a file's shape or a name without its number.
    struct Name {
        std::string name;
        bool folder;
        bool goes;
    } names[] = {
        {"a.bin.~" + e + ".1.tmp", false, true},   {"b.bin.~" + s + ".2.tmp", false, false},
        {"tree.~new." + e + ".3", true, true},     {"tree.~new." + s + ".4", true, false},
        {"tree.~new." + e + ".5", false, false},   {"c.bin.~" + e + ".6.tmp", true, false},
        {"d.bin.~x" + e + ".7.tmp", false, false}, {".~" + e + ".8.tmp", false, false},
        {"e.bin.~" + e + ".tmp", false, false},    {"keep.txt", false, false},
    };
    for (const Name& n : names) {
        if (n.folder) {
            // The nested file makes the folder non-empty, so a bare rmdir would not be enough.
            fs::create_directories(root + "/" + n.name + "/sub");
            nox_test::WriteHostFile(root + "/" + n.name + "/sub/f", "f");
        } else {
            nox_test::WriteHostFile(root + "/" + n.name, "f");
        }
    }
    // A link with a stale folder's name must go as a link, leaving its target alone. It is kept
    // out of the table because its check must not follow it.
    fs::create_directory_symlink(outside, root + "/f.~new." + e + ".9");
    unsigned removed = 0;
    EXPECT_EQ(0u, RemoveStaleTemporaries(BeneathRoot(FromUtf8(root)), L"", &removed));
    // One file, one folder and the link.
    EXPECT_EQ(3u, removed);
    for (const Name& n : names) EXPECT_EQ(!n.goes, fs::exists(root + "/" + n.name)) << n.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/f.~new." + e + ".9")));
    EXPECT_TRUE(OutsideIntact());
    unsigned pid = 0;
    bool folder = false;
    EXPECT_TRUE(TemporaryNamePid(L"x.~123.4.tmp", &pid, &folder));
    EXPECT_EQ(123u, pid);
    EXPECT_FALSE(folder);
    EXPECT_TRUE(TemporaryNamePid(L"x.~new.77.1", &pid, &folder));
    EXPECT_EQ(77u, pid);
    EXPECT_TRUE(folder);
    // 99999999999 is beyond 4294967295, the largest 32-bit unsigned value, so the name is rejected
    // and not read as some wrapped pid.
    EXPECT_FALSE(TemporaryNamePid(L"x.~99999999999.1.tmp", &pid, &folder));
}

}  // namespace
