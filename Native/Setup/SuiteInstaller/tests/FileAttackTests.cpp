// File and folder operations of a patch against a local user who may write
// the installation folder: links planted at its top and inside it, paths that
// climb out with "..", absolute host paths and drive paths outside every
// folder the path macros name. Nothing outside the installation folder is
// created, changed or deleted (a snapshot of the test's folder outside it,
// the bait among it, is taken before and after each case), each refused
// operation fails with its code and says why in the log, and deleting a link
// deletes the link alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "DataRoot.h"
#include "Files.h"
#include "InstallerTest.h"
#include "Operations/FileOperations.h"
#include "Operations/PatchCommonInfo.h"
#include "Patch/RollBack.h"
#include "TestSupport.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "PathOperationXml.h"
#include "WindowsInstaller.h"
#include "XmlFragment.h"

namespace {

namespace fs = std::filesystem;
using plat::FromUtf8;

// Every entry below folder (links not followed) with what it is and holds;
// the folder skip and its content are left out.
std::map<std::string, std::string> Snapshot(const std::string& folder, const std::string& skip = "") {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().string();
        if (!skip.empty() && (path == skip || path.rfind(skip + "/", 0) == 0)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + ":";
        if (S_ISLNK(st.st_mode)) what += "link " + fs::read_symlink(path, ec).string();
        if (S_ISREG(st.st_mode)) what += nox_test::ReadHostFile(path);
        out[path] = what;
    }
    return out;
}

std::string Op(const std::string& family, const std::string& action, const std::string& src, const std::string& dst,
               const std::string& extra = "") {
    return installer_test::PathOperation(family, action, src, dst, extra);
}
int RunXml(const std::string& xml) { return installer_test::RunOperationXml(xml); }

bool IsLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class FileAttacks : public ::testing::Test {
protected:
    void SetUp() override {
        FreePathMacros();
        CloseSetupLog();
        log_ = nox_test::MakeTempFolder("attack-log");
        d_ = nox_test::MakeTempFolder("attack");
        install_ = d_ + "/install";
        // The user's temporary folder is a root of its own: here it lies
        // beside the installation, so that the rest of the test's folder is
        // outside every root.
        fs::create_directories(d_ + "/temp");
        ::setenv("TEMP", (d_ + "/temp").c_str(), 1);
        ASSERT_EQ(0u, InitSetupLog(FromUtf8(log_ + "/log").c_str()));
        ASSERT_EQ(0u, InitPathMacros());
        ASSERT_EQ(0u, SetPathMacro(L"<installdir>", FromUtf8(install_)));
    }
    void TearDown() override {
        CloseSetupLog();
        FreePathMacros();
        ::unsetenv("TEMP");
    }
    // The installation with its planted links, and the bait outside it.
    void Lay() {
        fs::remove_all(install_);
        fs::remove_all(d_ + "/bait");
        installer_test::WriteFiles(d_ + "/bait", {{"keep.txt", "bait"}, {"sub/f.txt", "bait too"}});
        installer_test::WriteFiles(
            install_,
            {{"payload/x.txt", "payload"}, {"payload/deep/y.txt", "deep payload"}, {"tree/sub/t.txt", "tree"}});
        fs::create_directories(install_ + "/inner");
        fs::create_directory_symlink(d_ + "/bait", install_ + "/lnk");
        fs::create_directory_symlink(d_ + "/bait", install_ + "/inner/lnk2");
        fs::create_directory_symlink(d_ + "/bait", install_ + "/tree/sub/away");
        fs::create_symlink(d_ + "/bait/keep.txt", install_ + "/flink");
    }
    std::string log_, d_, install_;
};

TEST_F(FileAttacks, NothingOutsideTheRootIsCreatedChangedOrDeleted) {
    const std::string I = "&lt;installdir&gt;";
    const std::string drive = plat::DataRoot() + "/drives/C";
    struct Case {
        const char* what;
        std::string xml;
        int code;
        const char* after;  // what else holds afterwards ("" nothing)
    } cases[] = {
        // File copies.
        {"copy through the top link", Op("File", "Copy", I + "payload\\x.txt", I + "lnk\\x.txt"),
         static_cast<int>(SI_E_FILE_COPY), ""},
        {"copy through an inner link", Op("File", "Copy", I + "payload\\x.txt", I + "inner\\lnk2\\x.txt"),
         static_cast<int>(SI_E_FILE_COPY), ""},
        {"copy onto a file link", Op("File", "Copy", I + "payload\\x.txt", I + "flink"),
         static_cast<int>(SI_E_FILE_COPY), "flink is a link"},
        {"copy from a file link", Op("File", "Copy", I + "flink", I + "got.txt"), static_cast<int>(SI_E_FILE_COPY),
         "no got.txt"},
        {"copy from through a link", Op("File", "Copy", I + "lnk\\keep.txt", I + "got.txt"),
         static_cast<int>(SI_E_FILE_COPY), "no got.txt"},
        {"copy past the root", Op("File", "Copy", I + "payload\\x.txt", I + "..\\bait\\dotdot.txt"),
         static_cast<int>(SI_E_FILE_COPY), ""},
        {"copy far past the root", Op("File", "Copy", I + "payload\\x.txt", I + "..\\..\\..\\x\\dotdot.txt"),
         static_cast<int>(SI_E_FILE_COPY), ""},
        {"copy out from inside", Op("File", "Copy", I + "payload\\x.txt", I + "inner\\..\\..\\bait\\y.txt"),
         static_cast<int>(SI_E_FILE_COPY), ""},
        {"copy to a host path", Op("File", "Copy", I + "payload\\x.txt", d_ + "/outside.txt"),
         static_cast<int>(SI_E_FILE_COPY), ""},
        {"copy to a drive path", Op("File", "Copy", I + "payload\\x.txt", "C:\\attack\\drive.txt"),
         static_cast<int>(SI_E_FILE_COPY), "no drive file"},
        {"copy from a host path", Op("File", "Copy", d_ + "/bait/keep.txt", I + "got.txt"),
         static_cast<int>(SI_E_FILE_COPY), "no got.txt"},
        // File deletes, moves and renames.
        {"delete through a link", Op("File", "Delete", I + "lnk\\keep.txt", ""), static_cast<int>(SI_E_FILE_DELETE),
         ""},
        {"delete a file link", Op("File", "Delete", I + "flink", ""), 0, "no flink"},
        {"delete past the root", Op("File", "Delete", I + "..\\bait\\keep.txt", ""), static_cast<int>(SI_E_FILE_DELETE),
         ""},
        {"delete a host path", Op("File", "Delete", d_ + "/bait/keep.txt", ""), static_cast<int>(SI_E_FILE_DELETE), ""},
        {"move through a link", Op("File", "Move", I + "payload\\x.txt", I + "lnk\\moved.txt"),
         static_cast<int>(SI_E_FILE_MOVE), "payload stays"},
        {"move from through a link", Op("File", "Move", I + "lnk\\keep.txt", I + "moved.txt"),
         static_cast<int>(SI_E_FILE_MOVE), ""},
        {"move to a host path", Op("File", "Move", I + "payload\\x.txt", d_ + "/moved.txt"),
         static_cast<int>(SI_E_FILE_MOVE), "payload stays"},
        {"rename through an inner link", Op("File", "Rename", I + "payload\\x.txt", I + "inner\\lnk2\\r.txt"),
         static_cast<int>(SI_E_FILE_RENAME), "payload stays"},
        {"rename a file link", Op("File", "Rename", I + "flink", I + "renamed"), static_cast<int>(SI_E_FILE_RENAME),
         "flink is a link"},
        {"rename onto a file link", Op("File", "Rename", I + "payload\\x.txt", I + "flink"),
         static_cast<int>(SI_E_FILE_RENAME), "flink is a link"},
        // File lists.
        {"list copy into a link", Op("File", "MultiCopy", I + "payload", I + "lnk", "<Filename>x.txt</Filename>"),
         static_cast<int>(SI_E_FILES_COPY), ""},
        {"list copy of a climbing name",
         Op("File", "MultiCopy", I + "payload\\deep", I + "inner", "<Filename>..\\..\\..\\bait\\m.txt</Filename>"),
         static_cast<int>(SI_E_FILES_COPY), ""},
        {"list delete in a link", Op("File", "MultiDelete", I + "lnk", "x", "<Filename>keep.txt</Filename>"),
         static_cast<int>(SI_E_FILES_DELETE), ""},
        {"list delete of a climbing name",
         Op("File", "MultiDelete", I + "inner", "x", "<Filename>..\\..\\bait\\keep.txt</Filename>"),
         static_cast<int>(SI_E_FILES_DELETE), ""},
        // Folders.
        {"folder copy onto a link", Op("Folder", "Copy", I + "payload", I + "lnk"), static_cast<int>(SI_E_FOLDER_COPY),
         "lnk is a link"},
        {"folder copy from a link", Op("Folder", "Copy", I + "lnk", I + "stolen"), static_cast<int>(SI_E_FOLDER_COPY),
         "no stolen"},
        {"folder copy through an inner link", Op("Folder", "Copy", I + "payload", I + "inner\\lnk2\\sub"),
         static_cast<int>(SI_E_FOLDER_COPY), ""},
        {"folder copy past the root", Op("Folder", "Copy", I + "payload", I + "..\\bait\\sub"),
         static_cast<int>(SI_E_FOLDER_COPY), ""},
        {"folder copy to a host path", Op("Folder", "Copy", I + "payload", d_ + "/bait/sub"),
         static_cast<int>(SI_E_FOLDER_COPY), ""},
        {"folder copy of a tree with a link", Op("Folder", "Copy", I + "tree", I + "copy"), 0, "copy keeps the link"},
        {"folder delete of a link", Op("Folder", "Delete", I + "lnk", ""), 0, "no lnk"},
        {"folder delete of a tree with a link", Op("Folder", "Delete", I + "inner", ""), 0, "no inner"},
        {"folder delete through a link", Op("Folder", "Delete", I + "lnk\\sub", ""),
         static_cast<int>(SI_E_FOLDER_DELETE), ""},
        {"folder delete of a host path", Op("Folder", "Delete", d_ + "/bait", ""), static_cast<int>(SI_E_FOLDER_DELETE),
         ""},
        {"folder delete past the root", Op("Folder", "Delete", I + "inner\\..\\..\\bait", ""),
         static_cast<int>(SI_E_FOLDER_DELETE), ""},
        {"folder rename onto a link", Op("Folder", "Rename", I + "payload", I + "lnk"),
         static_cast<int>(SI_E_FOLDER_RENAME), "payload stays"},
        {"folder rename of a link", Op("Folder", "Rename", I + "lnk", I + "moved"),
         static_cast<int>(SI_E_FOLDER_RENAME), "lnk is a link"},
        {"folder rename through an inner link", Op("Folder", "Rename", I + "payload", I + "inner\\lnk2\\p"),
         static_cast<int>(SI_E_FOLDER_RENAME), "payload stays"},
        {"folder rename to a drive path", Op("Folder", "Rename", I + "payload", "C:\\attack"),
         static_cast<int>(SI_E_FOLDER_RENAME), "no drive file"},
        {"folder list copy into a link", Op("Folder", "MultiCopy", I, I + "lnk", "<Foldername>payload</Foldername>"),
         static_cast<int>(SI_E_FOLDER_COPY), ""},
        {"folder list delete in a link", Op("Folder", "MultiDelete", I + "lnk", "x", "<Foldername>sub</Foldername>"),
         static_cast<int>(SI_E_FOLDER_DELETE), ""},
        {"folder list delete of a link", Op("Folder", "MultiDelete", I + "inner", "x", "<Foldername>lnk2</Foldername>"),
         0, "no lnk2"},
        {"folder list delete of a climbing name",
         Op("Folder", "MultiDelete", I + "inner", "x", "<Foldername>..\\..\\bait</Foldername>"),
         static_cast<int>(SI_E_FOLDER_DELETE), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lay();
        const auto before = Snapshot(d_, install_);
        const auto driveBefore = Snapshot(drive);
        const size_t logged = installer_test::LogText().size();
        EXPECT_EQ(c.code, RunXml(c.xml));
        EXPECT_EQ(before, Snapshot(d_, install_));
        EXPECT_EQ(driveBefore, Snapshot(drive));
        const std::wstring log = installer_test::LogText().substr(logged);
        if (c.code != 0) {
            EXPECT_TRUE(log.find(L"outside the folders a patch may change") != std::wstring::npos ||
                        log.find(L"symbolic link") != std::wstring::npos)
                << plat::ToUtf8(log);
        }
        const std::string after = c.after;
        if (after == "flink is a link") {
            EXPECT_TRUE(IsLink(install_ + "/flink"));
        }
        if (after == "lnk is a link") {
            EXPECT_TRUE(IsLink(install_ + "/lnk"));
        }
        if (after == "no got.txt") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(install_ + "/got.txt")));
        }
        if (after == "no stolen") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(install_ + "/stolen")));
        }
        if (after == "no flink") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(install_ + "/flink")));
        }
        if (after == "no lnk") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(install_ + "/lnk")));
        }
        if (after == "no lnk2") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(install_ + "/inner/lnk2")));
        }
        if (after == "no inner") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(install_ + "/inner")));
        }
        if (after == "no drive file") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(drive + "/attack")));
        }
        if (after == "payload stays") {
            EXPECT_EQ("payload", nox_test::ReadHostFile(install_ + "/payload/x.txt"));
        }
        if (after == "copy keeps the link") {
            EXPECT_TRUE(IsLink(install_ + "/copy/sub/away"));
            EXPECT_EQ("tree", nox_test::ReadHostFile(install_ + "/copy/sub/t.txt"));
        }
    }
}

// The update history and the rollback file are written whole by their paths:
// a link on the way to them, or in their place, keeps them from being
// written, and the bait stays as it was.
TEST_F(FileAttacks, TheHistoryAndRollbackFilesAreNotWrittenThroughALink) {
    Lay();
    const std::string history =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Component><Updates current=\"1\"></Updates></Component>\n";
    nox_test::WriteHostFile(d_ + "/bait/UpdateHistory.xml", history);
    installer_test::WritePatchPackage(FromUtf8(install_ + "/payload/patch.msp"), plat::msi::kPatchClassId,
                                      "{6A9B3C1E-1F2D-4E5F-8A9B-0C1D2E3F4A5B}");
    installer_test::WritePatchPackage(FromUtf8(d_ + "/bait/patch.msp"), plat::msi::kPatchClassId,
                                      "{6A9B3C1E-1F2D-4E5F-8A9B-0C1D2E3F4A5C}");
    fs::create_symlink(d_ + "/bait/UpdateHistory.xml", install_ + "/UpdateHistory.xml");
    CPatchCommonInfo info;
    info.name = L"Update";
    info.version = L"2";
    const auto before = Snapshot(d_, install_);
    struct Case {
        const char* what;
        std::string package, file;
        int code;
    } cases[] = {
        {"the history through a folder link", "payload\\patch.msp", "lnk\\UpdateHistory.xml", 1},
        {"the history as a link", "payload\\patch.msp", "UpdateHistory.xml", 1},
        {"the history past the root", "payload\\patch.msp", "..\\bait\\UpdateHistory.xml", 1},
        {"the package through a link", "lnk\\patch.msp", "inner\\UpdateHistory.xml", static_cast<int>(SI_E_PATCH_CODE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XmlFragment f("<Operation family='UpdateHistory' sequence='9'><MspFile>&lt;installdir&gt;" + c.package +
                      "</MspFile><HistoryFile>&lt;installdir&gt;" + c.file + "</HistoryFile></Operation>");
        OperationPtr op;
        ASSERT_EQ(0u, COperationFactory::CreateOperation(f.root(), &info, true, &op));
        ASSERT_EQ(0u, op->Read(f.root()));
        EXPECT_EQ(c.code, op->Run());
        EXPECT_EQ(before, Snapshot(d_, install_));
    }
    // "updates" planted as a link: no rollback file is kept there.
    fs::create_directory_symlink(d_ + "/bait", install_ + "/updates");
    UseRollBackFile();
    EXPECT_EQ(nullptr, AcquireRollBackConfiger());
    EXPECT_EQ(before, Snapshot(d_, install_));
    fs::remove(install_ + "/updates");
    CRollBackConfiger* made = AcquireRollBackConfiger();
    ASSERT_NE(nullptr, made);
    ReleaseRollBackConfiger();
    EXPECT_TRUE(fs::exists(install_ + "/updates/rollback.xml"));
}

// What a patch may still do: the same operations below the root, where
// ".." steps stay inside it, succeed.
TEST_F(FileAttacks, PathsThatStayBelowTheRootStillWork) {
    const std::string I = "&lt;installdir&gt;";
    Lay();
    EXPECT_EQ(0, RunXml(Op("File", "Copy", I + "payload\\x.txt", I + "inner\\..\\out\\x.txt")));
    EXPECT_EQ("payload", nox_test::ReadHostFile(install_ + "/out/x.txt"));
    EXPECT_EQ(0, RunXml(Op("File", "Copy", install_ + "/payload/x.txt", install_ + "/host.txt")));
    EXPECT_EQ("payload", nox_test::ReadHostFile(install_ + "/host.txt"));
    EXPECT_EQ(0, RunXml(Op("Folder", "Copy", I + "payload", I + "inner\\p")));
    EXPECT_EQ("deep payload", nox_test::ReadHostFile(install_ + "/inner/p/deep/y.txt"));
    EXPECT_EQ(0, RunXml(Op("File", "MultiCopy", I + "payload", I + "list",
                           "<Filename>x.txt</Filename><Filename>deep\\y.txt</Filename>")));
    EXPECT_EQ("deep payload", nox_test::ReadHostFile(install_ + "/list/deep/y.txt"));
    // The temporary folder is a root too.
    EXPECT_EQ(0, RunXml(Op("File", "Copy", I + "payload\\x.txt", "&lt;usertemp&gt;t.txt")));
    EXPECT_EQ("payload", nox_test::ReadHostFile(d_ + "/temp/t.txt"));
}

}  // namespace
