// The archive log (levels, rollover, names, UTF-16LE lines) and the path
// rules of the cloud destination and the local catalog.
#include <gtest/gtest.h>

#include "ArchiveTestSupport.h"
#include "Files.h"
#include "Log/ArchiveLog.h"
#include "Paths/ArchivePaths.h"
#include "Text.h"

using namespace archive;

namespace {

// Reads a whole log file and returns its text without the UTF-16LE byte order mark. A file that
// lacks the mark yields "<no mark>", so a search for an expected line then fails and prints that
// text.
std::wstring FileText(const std::wstring& path) {
    std::string bytes;
    EXPECT_EQ(0u, plat::ReadWholeFile(path, &bytes));
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return L"<no mark>";
    return plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
}

}  // namespace

TEST(ArchiveLogTest, LevelsRolloverAndNames) {
    // The folder must be registered before ArchLogInit, because the log places its files in Logs
    // under the registered path.
    std::string install = archive_test::MakeInstallFolder();
    ArchLogInit(L"ArchTest", 7);
    std::wstring first = ArchLogCurrentFile();
    ASSERT_FALSE(first.empty());
    std::wstring name = plat::FileNamePart(first);
    EXPECT_EQ(0u, name.find(L"ArchTest-")) << name;
    // The name carries the number given to ArchLogInit, the process id and a file counter that
    // starts at 1.
    EXPECT_NE(std::wstring::npos, name.find(L"_7_" + std::to_wstring(getpid()) + L"_1.log")) << name;
    EXPECT_EQ(plat::FromUtf8(install) + L"\\Logs", plat::ParentPath(first));

    // Before ArchLogSetParameters is called, detail lines are dropped and progress lines are
    // written. A written line has its \n stored as \r\n.
    ArchLog(kLogDetail, L"hidden %d\n", 1);
    ArchLog(kLogProgress, L"shown %s [%I64d] %I64u\n", L"wide", static_cast<int64_t>(-5), static_cast<uint64_t>(7));
    std::wstring text = FileText(first);
    EXPECT_EQ(std::wstring::npos, text.find(L"hidden"));
    EXPECT_NE(std::wstring::npos, text.find(L"] shown wide [-5] 7\r\n")) << text;

    ArchLogSetParameters(9, 3);  // threshold 4, three lines a file ("shown" was the first)
    // Filtered by the new threshold and not counted as a line. If it were, "two" would be the
    // third line and the next file would open too early.
    ArchLog(kLogProgress, L"below\n");
    ArchLog(kLogError, L"two\n");
    EXPECT_EQ(first, ArchLogCurrentFile());
    ArchLog(kLogError, L"three\n");  // the third line is written, then the next file opens
    std::wstring second = ArchLogCurrentFile();
    EXPECT_NE(std::wstring::npos, second.find(L"_2.log"));
    ArchLog(kLogError, L"four\n");
    EXPECT_NE(std::wstring::npos, FileText(first).find(L"three"));
    EXPECT_NE(std::wstring::npos, FileText(second).find(L"four"));
    EXPECT_EQ(std::wstring::npos, FileText(second).find(L"three"));
    EXPECT_EQ(std::wstring::npos, FileText(first).find(L"below"));
    ArchLogDeInit();
    ArchLog(kLogError, L"after\n");
    EXPECT_EQ(std::wstring::npos, FileText(second).find(L"after"));
}

TEST(ArchivePathsTest, CloudAndCatalogFolders) {
    // The drive letter becomes a folder without its colon and the file name is dropped. A file in
    // the drive's root thus gives just the host and the letter.
    EXPECT_EQ(L"\\\\HOST\\C\\data", CloudDirectoryOf(L"HOST", L"C:\\data\\a.txt"));
    EXPECT_EQ(L"\\\\HOST\\D", CloudDirectoryOf(L"HOST", L"D:\\x.bin"));
    EXPECT_EQ(L"I\\Catalog\\HOST\\{G}\\C\\data", LocalCatalogDirectoryOf(L"I", L"HOST", L"{G}", L"C:\\data\\a.txt"));
    // An empty identity leaves its folder level out instead of producing a doubled separator.
    EXPECT_EQ(L"I\\Catalog\\HOST\\C\\data", LocalCatalogDirectoryOf(L"I", L"HOST", L"", L"C:\\data\\a.txt"));
    EXPECT_EQ(L"a.txt", FileNameOf(L"C:\\data\\a.txt"));
    EXPECT_EQ(L"plain", FileNameOf(L"plain"));
    EXPECT_EQ(L"C:\\data", DirectoryOf(L"C:\\data\\a.txt"));
    EXPECT_EQ(HostNodeName(), NodeNameOr(L""));
    EXPECT_EQ(L"N", NodeNameOr(L"N"));
    EXPECT_FALSE(HostNodeName().empty());
    EXPECT_EQ(L"\\\\" + HostNodeName() + L"\\NoxGUID", CloudNodePath(L"NoxGUID"));
    // Both kinds of slash separate, and leading, repeated and trailing ones give no empty parts.
    std::vector<std::wstring> parts = SplitPathComponents(L"\\\\a//b\\\\c\\");
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b", L"c"}), parts);
}

TEST(ArchivePathsTest, SourcePathOfCloudPath) {
    // The stored suffix is removed, version number included, and its case does not matter:
    // "a.txt.3.NoxF" and "a.txt.noxm" both lead back to a.txt. A path with too few parts, or a
    // file name with no extension of its own, gives 1.
    struct Case {
        const wchar_t* cloud;
        int rc;
        const wchar_t* source;
    } cases[] = {
        {L"\\\\HOST\\C\\data\\a.txt.3.NoxF", 0, L"C:\\data\\a.txt"},
        {L"\\\\HOST\\C\\data\\a.txt.NoxM", 0, L"C:\\data\\a.txt"},
        {L"\\\\HOST\\C\\data\\a.txt.noxm", 0, L"C:\\data\\a.txt"},
        {L"\\\\HOST\\C\\data\\a.txt", 0, L"C:\\data\\a.txt"},
        {L"\\\\HOST\\C\\data\\noext", 1, L""},
        {L"\\\\HOST\\C\\data\\x.NoxF", 1, L""},
        {L"\\\\HOST", 1, L""},
        {L"\\\\HOST\\C", 1, L""},
    };
    for (const Case& c : cases) {
        // The preset text shows that a refused path also clears the output, so a caller does not
        // keep an old value.
        std::wstring out = L"junk";
        EXPECT_EQ(c.rc, SourcePathOfCloudPath(c.cloud, &out)) << c.cloud;
        EXPECT_EQ(c.source, out) << c.cloud;
    }
}

TEST(ArchivePathsTest, LocalTreesAndComponents) {
    std::string root = nox_test::MakeTempFolder("archtree");
    std::wstring deep = L"\\\\?\\" + plat::FromUtf8(root) + L"\\a\\b\\c";
    EXPECT_TRUE(CreateLocalDirectoryTree(deep));
    EXPECT_TRUE(plat::IsDirectory(plat::FromUtf8(root) + L"\\a\\b\\c"));
    // A second call on a tree that already exists must succeed too.
    EXPECT_TRUE(CreateLocalDirectoryTree(deep));
    // A component is a single name: empty text, the dot folders, either slash and a colon are
    // refused. Dots inside a name, as in "a..b", are allowed.
    for (const wchar_t* bad : {L"", L".", L"..", L"a\\b", L"a/b", L"c:x"}) EXPECT_FALSE(IsSafeComponent(bad)) << bad;
    for (const wchar_t* good : {L"a.txt", L"a..b", L"x.3.NoxF"}) EXPECT_TRUE(IsSafeComponent(good)) << good;
    EXPECT_TRUE(EqualsNoCaseText(L"NoxGUID", L"noxguid"));
}
