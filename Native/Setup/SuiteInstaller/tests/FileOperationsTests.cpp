// File and folder operations on real folders, and what errors, power cuts and
// kills at every step leave behind: a destination wholly old or wholly new.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FaultSteps.h"
#include "Files.h"
#include "InstallerTest.h"
#include "Operations/FileOperations.h"
#include "TestSupport.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "PathOperationXml.h"

namespace {

namespace fs = std::filesystem;
using plat::FromUtf8;

OperationPtr Make(const std::string& xml, DWORD* rc) { return installer_test::MakeOperation(xml, rc); }
int RunXml(const std::string& xml) { return installer_test::RunOperationXml(xml); }
std::string Op(const std::string& family, const std::string& action, const std::string& src, const std::string& dst,
               const std::string& extra = "") {
    return installer_test::PathOperation(family, action, src, dst, extra);
}

std::string Read(const std::string& path) { return fs::exists(path) ? nox_test::ReadHostFile(path) : "<missing>"; }

class FileOps : public installer_test::Fixture {
protected:
    FileOps() : Fixture("fops", false) {}
    const std::string& d_ = folder_;
};

TEST_F(FileOps, SingleFiles) {
    nox_test::WriteHostFile(d_ + "/a.txt", "new");
    nox_test::WriteHostFile(d_ + "/ro.txt", "old");
    ::chmod((d_ + "/ro.txt").c_str(), 0444);
    // An overwrite of a read-only file replaces it.
    EXPECT_EQ(0, RunXml(Op("File", "Copy", d_ + "/a.txt", d_ + "/ro.txt")));
    EXPECT_EQ("new", Read(d_ + "/ro.txt"));
    nox_test::WriteHostFile(d_ + "/keep.txt", "keep");
    for (const char* allow : {"FALSE", "YES"}) {
        EXPECT_EQ(0, RunXml(Op("File", "Copy", d_ + "/a.txt", d_ + "/keep.txt",
                               std::string("<AllowOverwrite>") + allow + "</AllowOverwrite>")));
        EXPECT_EQ("keep", Read(d_ + "/keep.txt"));
    }
    EXPECT_EQ(0, RunXml(Op("File", "Copy", d_ + "/a.txt", d_ + "/x/y/z.txt")));
    EXPECT_EQ("new", Read(d_ + "/x/y/z.txt"));
    EXPECT_EQ(0, RunXml(Op("File", "Copy", d_ + "/a.txt", d_ + "/A.TXT")));  // the same file
    EXPECT_EQ(static_cast<int>(SI_E_FILE_SOURCE), RunXml(Op("File", "Delete", d_ + "/none.txt", "")));
    EXPECT_EQ(-static_cast<int>(SI_E_OPERATION_FORMAT), RunXml(Op("File", "delete", d_ + "/a.txt", "")));
    EXPECT_EQ(0, RunXml(Op("File", "Delete", d_ + "/x/y/z.txt", "")));
    EXPECT_FALSE(fs::exists(d_ + "/x/y/z.txt"));
    EXPECT_EQ(0, RunXml(Op("File", "Move", d_ + "/a.txt", d_ + "/m/moved.txt")));
    EXPECT_FALSE(fs::exists(d_ + "/a.txt"));
    EXPECT_EQ("new", Read(d_ + "/m/moved.txt"));
    EXPECT_EQ(0, RunXml(Op("File", "Rename", d_ + "/m/moved.txt", d_ + "/keep.txt")));
    EXPECT_EQ("new", Read(d_ + "/keep.txt"));
    EXPECT_FALSE(fs::exists(d_ + "/m/moved.txt"));
    // Leading and trailing backslashes and blanks are not part of the path.
    nox_test::WriteHostFile(d_ + "/b.txt", "b");
    EXPECT_EQ(0, RunXml(Op("File", "Copy", " " + d_ + "/b.txt\\ ", d_ + "/c.txt ")));
    EXPECT_EQ("b", Read(d_ + "/c.txt"));
    // A copy keeps the source's permission bits (a copied program stays runnable), never set-id bits.
    nox_test::WriteHostFile(d_ + "/tool", "#!/bin/sh\n");
    ::chmod((d_ + "/tool").c_str(), 04755);
    EXPECT_EQ(0, RunXml(Op("File", "Copy", d_ + "/tool", d_ + "/bin/tool")));
    struct stat st {};
    ASSERT_EQ(0, ::stat((d_ + "/bin/tool").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    fs::create_directories(d_ + "/tree");
    nox_test::WriteHostFile(d_ + "/tree/run", "x");
    ::chmod((d_ + "/tree/run").c_str(), 0750);
    EXPECT_EQ(0, RunXml(Op("Folder", "Copy", d_ + "/tree", d_ + "/tree2")));
    ASSERT_EQ(0, ::stat((d_ + "/tree2/run").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
    // A path longer than the installer can name fails the operation.
    EXPECT_EQ(static_cast<int>(SI_E_FILE_COPY),
              RunXml(Op("File", "Copy", d_ + "/b.txt", d_ + "/" + std::string(300, 'n'))));
}

TEST_F(FileOps, FileLists) {
    fs::create_directories(d_ + "/src");
    for (const char* n : {"1.txt", "2.txt", "3.txt"}) nox_test::WriteHostFile(d_ + "/src/" + n, n);
    const std::string names =
        "<Filename>1.txt</Filename><Filename>1.TXT</Filename><Filename>none.txt</Filename>"
        "<Filename>2.txt</Filename>";
    DWORD rc = 0;
    OperationPtr op = Make(Op("File", "MultiCopy", d_ + "/src", d_ + "/dst", names), &rc);
    ASSERT_EQ(0u, rc);
    EXPECT_EQ(3u, static_cast<CFileOperation*>(op.get())->names.size());
    EXPECT_EQ(0, op->Run());
    EXPECT_EQ("1.txt", Read(d_ + "/dst/1.txt"));
    EXPECT_EQ("2.txt", Read(d_ + "/dst/2.txt"));
    EXPECT_EQ(-static_cast<int>(SI_E_OPERATION_FORMAT), RunXml(Op("File", "MultiCopy", d_ + "/src", d_ + "/dst")));
    EXPECT_EQ(-static_cast<int>(SI_E_OPERATION_FORMAT), RunXml(Op("File", "MultiDelete", d_ + "/src", "", names)));
    EXPECT_EQ(0, RunXml(Op("File", "MultiDelete", d_ + "/dst", "x", names)));
    EXPECT_FALSE(fs::exists(d_ + "/dst/1.txt"));
    EXPECT_FALSE(fs::exists(d_ + "/dst/2.txt"));
}

TEST_F(FileOps, Folders) {
    fs::create_directories(d_ + "/src/sub");
    nox_test::WriteHostFile(d_ + "/src/sub/f.txt", "f");
    fs::create_directories(d_ + "/dst");
    nox_test::WriteHostFile(d_ + "/dst/only-old.txt", "o");
    // Copy over an existing folder replaces it whole.
    EXPECT_EQ(0, RunXml(Op("Folder", "Copy", d_ + "/src", d_ + "/dst")));
    EXPECT_EQ("f", Read(d_ + "/dst/sub/f.txt"));
    EXPECT_FALSE(fs::exists(d_ + "/dst/only-old.txt"));
    EXPECT_NE(std::wstring::npos,
              installer_test::LogText().find(
                  L"FolderCopyOperation::Run(): The destination folder existed and was deleted successfully."));
    nox_test::WriteHostFile(d_ + "/dst/only-old.txt", "o");
    EXPECT_EQ(0, RunXml(Op("Folder", "Copy", d_ + "/src", d_ + "/dst", "<AllowOverwrite>FALSE</AllowOverwrite>")));
    EXPECT_TRUE(fs::exists(d_ + "/dst/only-old.txt"));
    EXPECT_EQ(0, RunXml(Op("Folder", "Copy", d_ + "/src", d_ + "/./x/../SRC")));
    EXPECT_EQ(static_cast<int>(SI_E_FOLDER_SOURCE), RunXml(Op("Folder", "Delete", d_ + "/none", "")));
    fs::create_directories(d_ + "/empty");
    EXPECT_EQ(0, RunXml(Op("Folder", "Delete", d_ + "/empty", "")));
    EXPECT_FALSE(fs::exists(d_ + "/empty"));
    EXPECT_EQ(-static_cast<int>(SI_E_FOLDER_PATH),
              RunXml("<Operation family='Folder' sequence='1'><Action>Copy</Action></Operation>"));
    // Rename onto an existing folder: the old one is gone, the source in its place.
    EXPECT_EQ(0, RunXml(Op("Folder", "Rename", d_ + "/src", d_ + "/dst")));
    EXPECT_FALSE(fs::exists(d_ + "/src"));
    EXPECT_EQ("f", Read(d_ + "/dst/sub/f.txt"));
    EXPECT_FALSE(fs::exists(d_ + "/dst/only-old.txt"));
    EXPECT_NE(std::wstring::npos,
              installer_test::LogText().find(
                  L"FolderRenameOperation::Run(): The destination folder existed and was deleted successfully."));
    // Lists.
    fs::create_directories(d_ + "/root/a");
    fs::create_directories(d_ + "/root/b");
    nox_test::WriteHostFile(d_ + "/root/a/x", "a");
    nox_test::WriteHostFile(d_ + "/root/b/x", "b");
    const std::string names = "<Foldername>a</Foldername><Foldername>missing</Foldername><Foldername>b</Foldername>";
    EXPECT_EQ(0, RunXml(Op("Folder", "MultiCopy", d_ + "/root", d_ + "/out", names)));
    EXPECT_EQ("a", Read(d_ + "/out/a/x"));
    EXPECT_EQ("b", Read(d_ + "/out/b/x"));
    EXPECT_EQ(0, RunXml(Op("Folder", "MultiDelete", d_ + "/out", "x", names)));
    EXPECT_FALSE(fs::exists(d_ + "/out/a"));
    EXPECT_FALSE(fs::exists(d_ + "/out/b"));
    // A link in a deleted tree is removed as the link; its target stays.
    fs::create_directories(d_ + "/target");
    nox_test::WriteHostFile(d_ + "/target/t", "t");
    fs::create_directories(d_ + "/withlink");
    fs::create_directory_symlink(d_ + "/target", d_ + "/withlink/l");
    EXPECT_EQ(0, RunXml(Op("Folder", "Delete", d_ + "/withlink", "")));
    EXPECT_EQ("t", Read(d_ + "/target/t"));
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The modes of what the operations make: a folder made keeps the mode of the
// folder it replaces, else 0755 (a product folder serves programs of other
// accounts); a file keeps its source's bits. Under an owner-only umask, so
// that none of it comes from the umask.
TEST_F(FileOps, FoldersMadeAreSharedOrKeepWhatTheyReplace) {
    const mode_t umask = ::umask(077);
    auto tree = [&](const std::string& at, unsigned top, unsigned sub) {
        fs::create_directories(at + "/sub");
        nox_test::WriteHostFile(at + "/sub/run", "x");
        nox_test::WriteHostFile(at + "/data", "d");
        ::chmod((at + "/sub/run").c_str(), 0750);
        ::chmod((at + "/data").c_str(), 0644);
        ::chmod((at + "/sub").c_str(), sub);
        ::chmod(at.c_str(), top);
    };
    tree(d_ + "/src", 0700, 0700);
    fs::create_directories(d_ + "/src/new");
    ::chmod((d_ + "/src/new").c_str(), 0700);
    struct Case {
        const char* what;
        std::string xml;
        std::function<void()> prepare;
        std::vector<std::pair<std::string, unsigned>> modes;
    } cases[] = {
        {"a new folder tree",
         Op("Folder", "Copy", d_ + "/src", d_ + "/a/b/product"),
         nullptr,
         {{"/a", 0755},
          {"/a/b", 0755},
          {"/a/b/product", 0755},
          {"/a/b/product/sub", 0755},
          {"/a/b/product/new", 0755},
          {"/a/b/product/sub/run", 0750},
          {"/a/b/product/data", 0644}}},
        {"a 0755 product folder replaced",
         Op("Folder", "Copy", d_ + "/src", d_ + "/product"),
         [&] { tree(d_ + "/product", 0755, 0755); },
         {{"/product", 0755},
          {"/product/sub", 0755},
          {"/product/new", 0755},
          {"/product/sub/run", 0750},
          {"/product/data", 0644}}},
        {"a folder of other modes replaced",
         Op("Folder", "Copy", d_ + "/src", d_ + "/product"),
         [&] { tree(d_ + "/product", 0711, 0750); },
         {{"/product", 0711}, {"/product/sub", 0750}, {"/product/new", 0755}}},
        {"a list copy",
         Op("Folder", "MultiCopy", d_, d_ + "/list", "<Foldername>src</Foldername>"),
         nullptr,
         {{"/list", 0755}, {"/list/src", 0755}, {"/list/src/sub", 0755}, {"/list/src/sub/run", 0750}}},
        {"a file into new folders",
         Op("File", "Copy", d_ + "/src/sub/run", d_ + "/f/g/run"),
         nullptr,
         {{"/f", 0755}, {"/f/g", 0755}, {"/f/g/run", 0750}}},
        {"a file list into a new folder",
         Op("File", "MultiCopy", d_ + "/src", d_ + "/files", "<Filename>data</Filename><Filename>sub\\run</Filename>"),
         nullptr,
         {{"/files", 0755}, {"/files/sub", 0755}, {"/files/data", 0644}, {"/files/sub/run", 0750}}},
        {"a file moved into new folders",
         Op("File", "Move", d_ + "/moving", d_ + "/m/n/moved"),
         [&] {
             nox_test::WriteHostFile(d_ + "/moving", "m");
             ::chmod((d_ + "/moving").c_str(), 0604);
         },
         {{"/m", 0755}, {"/m/n", 0755}, {"/m/n/moved", 0604}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.prepare) c.prepare();
        EXPECT_EQ(0, RunXml(c.xml));
        for (const auto& [path, mode] : c.modes) EXPECT_EQ(mode, ModeOf(d_ + path)) << path;
    }
    ::umask(umask);
}

// Every failure and power cut at every files-layer step of a replacement:
// afterwards the destination is wholly old or wholly new, the source is
// untouched (copy), and a moved file is in exactly one place.
TEST_F(FileOps, FaultsAndPowerCutsLeaveTheOldOrTheNew) {
    struct Kind {
        const char* family;
        const char* action;
        bool folder, moves;
    } kinds[] = {{"File", "Copy", false, false},  {"File", "Move", false, true},
                 {"File", "Rename", false, true}, {"File", "MultiCopy", false, false},
                 {"Folder", "Copy", true, false}, {"Folder", "Rename", true, true}};
    for (const Kind& k : kinds) {
        const std::string src = d_ + "/src", dst = d_ + "/dst";
        auto prepare = [&] {
            fs::remove_all(src);
            fs::remove_all(dst);
            if (k.folder) {
                installer_test::WriteFiles(src, {{"s/f", "NEW"}, {"g", "NEW"}});
                installer_test::WriteFiles(dst, {{"s/f", "old"}, {"h", "old"}});
            } else if (std::string(k.action) == "MultiCopy") {
                fs::create_directories(src);
                fs::create_directories(dst);
                for (const char* n : {"a", "b"}) {
                    nox_test::WriteHostFile(src + "/" + n, "NEW");
                    nox_test::WriteHostFile(dst + "/" + n, "old");
                }
            } else {
                nox_test::WriteHostFile(src, "NEW");
                nox_test::WriteHostFile(dst, "old");
            }
        };
        const std::string extra =
            std::string(k.action) == "MultiCopy" ? "<Filename>a</Filename><Filename>b</Filename>" : "";
        const std::string xml = Op(k.family, k.action, src, dst, extra);
        auto state = [&] {
            if (k.folder) return Read(dst + "/s/f") + "," + Read(dst + "/g") + "," + Read(dst + "/h");
            if (!extra.empty()) return Read(dst + "/a") + "," + Read(dst + "/b");
            return Read(dst);
        };
        const std::string oldState = k.folder ? "old,<missing>,old" : (extra.empty() ? "old" : "old,old");
        const std::string newState = k.folder ? "NEW,NEW,<missing>" : (extra.empty() ? "NEW" : "NEW,NEW");
        const std::string what = std::string(k.family) + " " + k.action;
        ForEveryFaultStep(
            what, prepare,
            [&](bool counting) {
                const int rc = RunXml(xml);
                EXPECT_TRUE(!counting || rc == 0) << what << ": " << rc;
            },
            [&](const std::string& where) {
                const std::string now = state();
                if (extra.empty()) {
                    EXPECT_TRUE(now == oldState || now == newState) << where << ": " << now;
                } else {
                    // Each file of the list is old or new.
                    EXPECT_EQ(std::string::npos, now.find("<missing>")) << where << ": " << now;
                }
                if (!k.moves) {
                    EXPECT_EQ("NEW", Read(k.folder ? src + "/g" : (extra.empty() ? src : src + "/a")))
                        << where << ": the source changed";
                } else if (!k.folder) {
                    EXPECT_NE(fs::exists(src), now == newState) << where << ": the file is in exactly one place";
                }
            });
    }
}

TEST_F(FileOps, AKilledListCopyLeavesEveryFileOldOrNew) {
    const int files = nox_test::LongTests() ? 5000 : 200;
    const std::string src = d_ + "/src", dst = d_ + "/dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    std::string names;
    for (int i = 0; i < files; ++i) {
        const std::string n = "f" + std::to_string(i);
        nox_test::WriteHostFile(src + "/" + n, "NEW" + std::string(1000, 'n'));
        nox_test::WriteHostFile(dst + "/" + n, "old");
        names += "<Filename>" + n + "</Filename>";
    }
    const std::string xml = Op("File", "MultiCopy", src, dst, names);
    for (int round = 0; round < 3; ++round) {
        nox_test::SignalPipe started;
        const pid_t child = nox_test::RunInChild([&] {
            started.Send();
            return RunXml(xml) == 0 ? 0 : 1;
        });
        started.Receive();
        ::usleep(static_cast<useconds_t>(2000 + round * 7000));
        ::kill(child, SIGKILL);
        nox_test::WaitChild(child);
        for (int i = 0; i < files; ++i) {
            const std::string now = Read(dst + "/f" + std::to_string(i));
            ASSERT_TRUE(now == "old" || now == "NEW" + std::string(1000, 'n')) << "round " << round << " file " << i;
        }
    }
}

}  // namespace
