// Checks of a folder chosen as a destination, the virtual machine id file,
// copy destinations and folders created on shares.
#include <gtest/gtest.h>

#include <cstring>

#include "ChainTestSupport.h"
#include "Destinations/DestPathCheck.h"
#include "Destinations/NetConnections.h"
#include "Errors.h"
#include "FaultFs.h"
#include "ModuleLog.h"

using namespace dest_test;

namespace {

std::string MachineIdBytes(const std::wstring& id) {
    const std::string text = plat::ToUtf16LeBytes(id);
    const uint32_t units = static_cast<uint32_t>(text.size() / 2);
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &units, 4);
    return bytes + text;
}

class PathCheckTest : public ::testing::Test {
protected:
    void SetUp() override { ClearChainList(); }
    DWORD Check(const std::wstring& path, std::wstring* name, const wchar_t* vm = nullptr) {
        return QxCheckPathForBackup(path, *name, vm);
    }
    TestDrive drive_;
    CModuleLog log_{L"CoreFuncs"};
};

TEST_F(PathCheckTest, NewDestinationGetsAFolderNamedAfterTheMachine) {
    const std::wstring b = drive_.Folder(L"B");
    std::wstring name = L"HOST";
    EXPECT_EQ(0u, Check(b, &name));
    EXPECT_EQ(L"HOST", name);
    EXPECT_TRUE(plat::IsDirectory(b + L"\\HOST"));

    // The path already ends with the machine's name: no nested folder.
    const std::wstring own = drive_.Folder(L"C\\HOST");
    name = L"HOST";
    EXPECT_EQ(0u, Check(own, &name));
    EXPECT_EQ(L"", name);
    EXPECT_FALSE(plat::IsDirectory(own + L"\\HOST"));

    // That comparison is case-sensitive: host differs from HOST.
    const std::wstring lower = drive_.Folder(L"D\\host");
    name = L"HOST";
    EXPECT_EQ(0u, Check(lower + L"\\", &name));
    EXPECT_EQ(L"HOST", name);
    EXPECT_TRUE(plat::IsDirectory(lower + L"\\HOST"));
}

TEST_F(PathCheckTest, RefusedPaths) {
    const std::wstring file = drive_.Root() + L"afile";
    ASSERT_EQ(0u, plat::WriteFileAtomic(file, "x"));
    const std::wstring folder = drive_.Folder(L"F");
    struct Case {
        std::wstring path, name;
        DWORD expected;
    } cases[] = {
        {L"", L"HOST", ERROR_INVALID_PARAMETER},
        {drive_.Root() + std::wstring(170, L'x'), L"HOST", ERROR_FILENAME_EXCED_RANGE},
        {file, L"HOST", ERROR_INVALID_PARAMETER},
        {folder, L"..", ERROR_INVALID_PARAMETER},
        {folder, L"a\\b", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        std::wstring name = c.name;
        EXPECT_EQ(c.expected, Check(c.path, &name)) << plat::ToUtf8(c.path) << " " << plat::ToUtf8(c.name);
    }
    std::wstring name = L"HOST";
    EXPECT_NE(0u, Check(drive_.Root() + L"Missing", &name));
    EXPECT_FALSE(plat::IsDirectory(folder + L"\\a"));
}

TEST_F(PathCheckTest, LengthLimitPassesAtExactly171Characters) {
    const std::wstring path = drive_.Root() + std::wstring(171 - 3, L'p');
    ASSERT_EQ(171u, path.size());
    ASSERT_EQ(0u, plat::CreateDirectoryTree(path));
    std::wstring name = L"HOST";
    EXPECT_EQ(0u, Check(path, &name));
    EXPECT_FALSE(plat::IsDirectory(path + L"\\HOST"));  // too long to be created
}

TEST_F(PathCheckTest, ExistingDestinations) {
    const std::wstring other = drive_.Folder(L"OTHER");
    ASSERT_EQ(0u, Link(other));
    std::wstring name = L"HOST";
    EXPECT_EQ(QXERR_PATH_OTHER_MACHINE, Check(other, &name));

    // This machine's destinations: refused only when they moved on to a newer folder.
    const std::wstring older = drive_.Folder(L"x\\HOST"), newer = drive_.Folder(L"y\\HOST");
    ASSERT_EQ(0u, Link(older));
    ASSERT_EQ(0u, Link(newer, older));
    name = L"HOST";
    EXPECT_EQ(QXERR_DEST_ALREADY_IN_CHAIN, Check(older, &name));
    name = L"HOST";
    EXPECT_EQ(0u, Check(newer, &name));
    EXPECT_EQ(L"HOST", name);  // kept as given

    // A folder inside a destination.
    const std::wstring inside = drive_.Folder(L"y\\HOST\\sub\\deeper");
    name = L"HOST";
    EXPECT_EQ(QXERR_PATH_INSIDE_DEST, Check(inside, &name));

    // The machine's folder below the path already moved on.
    const std::wstring parent = drive_.Folder(L"z");
    const std::wstring target = drive_.Folder(L"z\\HOST");
    const std::wstring next = drive_.Folder(L"w\\HOST");
    ASSERT_EQ(0u, Link(target));
    ASSERT_EQ(0u, Link(next, target));
    name = L"HOST";
    EXPECT_EQ(QXERR_DEST_ALREADY_IN_CHAIN, Check(parent, &name));
}

TEST_F(PathCheckTest, VirtualMachinesOfOneNameGetNumberedFolders) {
    const std::wstring v = drive_.Folder(L"V");
    std::wstring name = L"VM";
    EXPECT_EQ(0u, Check(v, &name, L"uuid-1"));
    EXPECT_EQ(L"VM", name);
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(v + L"\\VM\\machine.id", &bytes));
    EXPECT_EQ(MachineIdBytes(L"uuid-1"), bytes);

    name = L"VM";
    EXPECT_EQ(0u, Check(v, &name, L"uuid-2"));
    EXPECT_EQ(L"VM-0", name);
    ASSERT_EQ(0u, plat::ReadWholeFile(v + L"\\VM-0\\machine.id", &bytes));
    EXPECT_EQ(MachineIdBytes(L"uuid-2"), bytes);

    name = L"VM";
    EXPECT_EQ(0u, Check(v, &name, L"uuid-1"));
    EXPECT_EQ(L"VM", name);
    name = L"VM";
    EXPECT_EQ(0u, Check(v, &name, L"UUID-2"));  // ids compare exactly
    EXPECT_EQ(L"VM-1", name);

    // A path that ends with the name: the numbered folders stay inside it.
    const std::wstring own = drive_.Folder(L"W\\VM");
    ASSERT_EQ(0u, plat::WriteFileAtomic(own + L"\\machine.id", MachineIdBytes(L"other")));
    name = L"VM";
    EXPECT_EQ(0u, Check(own, &name, L"uuid-9"));
    EXPECT_EQ(L"VM-0", name);
    EXPECT_TRUE(plat::IsDirectory(own + L"\\VM-0"));
    ASSERT_EQ(0u, plat::ReadWholeFile(own + L"\\VM-0\\machine.id", &bytes));
    EXPECT_EQ(MachineIdBytes(L"uuid-9"), bytes);
}

TEST_F(PathCheckTest, MachineIdReadingIsBounded) {
    const std::wstring f = drive_.Folder(L"Id");
    EXPECT_TRUE(QorGlintDevPath::IsPathForVM(log_, f, L"a"));  // no file
    EXPECT_TRUE(QorGlintDevPath::IsPathForVM(log_, f + L"\\missing", L"a"));
    struct Case {
        std::string bytes;
        BOOL forA;
    } cases[] = {
        {MachineIdBytes(L"a"), TRUE},
        {MachineIdBytes(L"b"), FALSE},
        {std::string("\x01\x00", 2), FALSE},                                  // count cut short
        {std::string("\xff\xff\xff\x7f", 4) + "a\0", FALSE},                  // count far beyond the file
        {std::string("\x02\x00\x00\x00", 4) + std::string("a\0", 2), FALSE},  // id cut short
        {MachineIdBytes(L""), FALSE},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0u, plat::WriteFileAtomic(f + L"\\machine.id", c.bytes));
        EXPECT_EQ(c.forA, QorGlintDevPath::IsPathForVM(log_, f, L"a")) << c.bytes.size();
    }
}

TEST_F(PathCheckTest, IdFileIsWrittenOnlyWhenMissing) {
    const std::wstring f = drive_.Folder(L"Vm");
    EXPECT_EQ(0u, QxCreateIdFileForVM(f.c_str(), L"first"));
    EXPECT_EQ(0u, QxCreateIdFileForVM((f + L"\\\\").c_str(), L"second"));
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(f + L"\\machine.id", &bytes));
    EXPECT_EQ(MachineIdBytes(L"first"), bytes);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxCreateIdFileForVM(nullptr, L"x"));
}

TEST_F(PathCheckTest, IdFileIsNeverTornByACrash) {
    const std::wstring f = drive_.Folder(L"Crash");
    ASSERT_EQ(0u, QorGlintDevPath::CreateIdFileForVM(log_, f, L"old-id"));
    for (uint64_t step = 0;; ++step) {
        nox_test::FaultFs fs;
        fs.SyncEverything();
        bool done = false;
        {
            nox_test::ScopedFs scoped(fs);
            fs.CrashAfter(step);
            done = QorGlintDevPath::CreateIdFileForVM(log_, f, L"a-much-longer-new-id") == 0 && !fs.PowerIsCut();
            fs.Recover();
        }
        std::string bytes;
        ASSERT_EQ(0u, plat::ReadWholeFile(f + L"\\machine.id", &bytes)) << step;
        EXPECT_TRUE(bytes == MachineIdBytes(L"old-id") || bytes == MachineIdBytes(L"a-much-longer-new-id")) << step;
        if (done || step > 20) break;
        ASSERT_EQ(0u, QorGlintDevPath::CreateIdFileForVM(log_, f, L"old-id"));
    }
}

TEST_F(PathCheckTest, ParentFolders) {
    EXPECT_EQ((std::vector<std::wstring>{L"D:", L"D:\\a"}), QorGlintDevPath::GetParentFolders(L"D:\\a\\b\\"));
    EXPECT_EQ((std::vector<std::wstring>{L"\\\\srv", L"\\\\srv\\sh"}),
              QorGlintDevPath::GetParentFolders(L"\\\\srv\\sh\\a"));
    EXPECT_TRUE(QorGlintDevPath::GetParentFolders(L"D:").empty());
    EXPECT_EQ(static_cast<BOOL>(ERROR_INVALID_PARAMETER), QorGlintDevPath::IsPathForMachine(log_, L"", L"h"));
    EXPECT_TRUE(QorGlintDevPath::IsPathForMachine(log_, L"D:\\b\\Host/", L"HOST"));
    EXPECT_FALSE(QorGlintDevPath::IsPathForMachine(log_, L"D:\\b\\Hostile", L"HOST"));
}

TEST_F(PathCheckTest, CopyDestinationGetsASignedSubfolder) {
    const std::wstring f = drive_.Folder(L"Copy");
    NET_CONN_INFO r = Rec(f);
    std::wstring out = L"stale";
    EXPECT_EQ(0u, QxInitCopyDest(&r, L"Job1", out));
    EXPECT_EQ(f + L"\\Job1", out);
    CQorGlintDev dev;
    EXPECT_TRUE(dev.IsBackupDev(out.c_str()));
    // The same subfolder again, and a copy into a destination or below one.
    EXPECT_EQ(QXERR_DEST_ALREADY_IN_CHAIN, QxInitCopyDest(&r, L"Job1", out));
    EXPECT_TRUE(out.empty());
    NET_CONN_INFO inDest = Rec(f + L"\\Job1");
    EXPECT_EQ(QXERR_DEST_ALREADY_IN_CHAIN, QxInitCopyDest(&inDest, L"x", out));
    const std::wstring below = drive_.Folder(L"Copy\\Job1\\deep");
    NET_CONN_INFO inside = Rec(below);
    EXPECT_EQ(QXERR_PATH_INSIDE_DEST, QxInitCopyDest(&inside, L"x", out));
    // The subfolder name is one component.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxInitCopyDest(&r, L"..\\..\\elsewhere", out));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxInitCopyDest(&r, L"", out));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxInitCopyDest(nullptr, L"x", out));
}

TEST_F(PathCheckTest, FoldersAreCreatedLocallyAndOnShares) {
    const std::wstring local = drive_.Root() + L"N\\e\\w";
    NET_CONN_INFO r = Rec(local);
    EXPECT_EQ(0u, QxTryToCreateFolder(&r));
    EXPECT_TRUE(plat::IsDirectory(local));
    EXPECT_EQ(0u, QxTryToCreateFolder(&r));  // exists already

    const std::string host = nox_test::MakeTempFolder("share");
    plat::PathMap::SetShare(L"srv", L"sh", host);
    NET_CONN_INFO remote = Rec(L"\\\\srv\\sh\\a\\b", L"someone", L"pw");
    EXPECT_EQ(0u, QxTryToCreateFolder(&remote));
    EXPECT_TRUE(plat::IsDirectory(L"\\\\srv\\sh\\a\\b"));
    std::vector<NET_CONNECTION_ENTRY> connections;
    QxGetCurrentConnections(connections);
    for (const auto& c : connections) EXPECT_NE(L"\\\\srv\\sh", plat::FromU16Field(c.remoteName, 260));
    NET_CONN_INFO unknown = Rec(L"\\\\nosuch\\sh\\a");
    EXPECT_NE(0u, QxTryToCreateFolder(&unknown));
    plat::PathMap::RemoveShare(L"srv", L"sh");
}

}  // namespace
