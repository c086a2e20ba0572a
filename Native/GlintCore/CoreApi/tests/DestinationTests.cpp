// Destination preparation and checks: the folder access and write test on
// writable, read-only, missing and wrong folders, the chain link and shell
// marker of a destination, its volume type, and the restore destination check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "CoreApiDestinations.h"
#include "CoreApiTestSupport.h"
#include "CoreFuncsDestinations.h"
#include "Files.h"
#include "Ini.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// Name and content of every file below a host folder.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::vector<plat::DirEntry> entries;
    (void)plat::Fs().List(plat::FromUtf8(folder), &entries);
    for (const auto& e : entries)
        if (!e.info.IsDirectory()) {
            const std::string path = folder + "/" + plat::ToUtf8(e.name);
            files[path] = nox_test::ReadHostFile(path);
        }
    return files;
}

// A folder in which no file can be made: immutable for root, without write
// permission otherwise. False when the file system cannot do either.
bool MakeUnwritable(const std::string& folder, bool on) {
    if (::geteuid() == 0) {
        const std::string command = std::string("chattr ") + (on ? "+i" : "-i") + " '" + folder + "' 2>/dev/null";
        return std::system(command.c_str()) == 0;
    }
    return ::chmod(folder.c_str(), on ? 0555 : 0755) == 0;
}

TEST(FolderAccess, WritableReadOnlyMissingAndFileInPlaceOfAFolder) {
    const std::string dir = nox_test::MakeTempFolder("access");
    // A user's file whose name looks like the test's own is never touched.
    nox_test::WriteHostFile(dir + "/testaccesswrite.txt", "user data");
    const auto before = Snapshot(dir);
    FILE_LIST_ENTRY entry;
    entry.strName = L"kept";
    NET_CONN_INFO info = coreapi_test::Conn(dir);
    ASSERT_EQ(0u, QxCheckFolderAccess(&info, &entry));
    EXPECT_EQ(0u, entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_NE(0u, entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(L"kept", entry.strName);
    EXPECT_EQ(before, Snapshot(dir)) << "the write test leaves nothing behind";

    // Missing two levels below an existing folder: both are made.
    info = coreapi_test::Conn(dir + "/new/deeper");
    ASSERT_EQ(0u, QxCheckFolderAccess(&info, &entry));
    EXPECT_TRUE(plat::IsDirectory(plat::FromUtf8(dir + "/new/deeper")));
    EXPECT_TRUE(Snapshot(dir + "/new/deeper").empty());

    // A file where the folder should be, and a folder below a file.
    nox_test::WriteHostFile(dir + "/plain", "x");
    info = coreapi_test::Conn(dir + "/plain");
    EXPECT_EQ(static_cast<DWORD>(ERROR_DIRECTORY), QxCheckFolderAccess(&info, &entry));
    EXPECT_EQ("x", nox_test::ReadHostFile(dir + "/plain"));
    info = coreapi_test::Conn(dir + "/plain/below");
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), QxCheckFolderAccess(&info, &entry));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxCheckFolderAccess(nullptr, &entry));

    // A folder that cannot be written: 0 with bit 0 set, nothing left behind.
    const std::string locked = dir + "/locked";
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(locked)));
    if (!MakeUnwritable(locked, true)) GTEST_SKIP() << "this file system cannot make a folder unwritable";
    info = coreapi_test::Conn(locked);
    entry = FILE_LIST_ENTRY{};
    const DWORD rc = QxCheckFolderAccess(&info, &entry);
    MakeUnwritable(locked, false);
    EXPECT_EQ(0u, rc);
    EXPECT_NE(0u, entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(Snapshot(locked).empty());

    RESTORE_DEST_INFO restore{};
    SetNetConnField(restore.szDestPath, plat::FromUtf8(locked));
    MakeUnwritable(locked, true);
    const DWORD restoreRc = QxCheckRestDestValid(&restore);
    MakeUnwritable(locked, false);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), restoreRc);
}

TEST(DestinationPrepare, AFolderBecomesADestinationOnceAndKeepsItsOwnIcon) {
    const std::string dir = nox_test::MakeTempFolder("prepare");
    const std::string dest = dir + "/dest";
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(dest)));
    const NET_CONN_INFO info = coreapi_test::Conn(dest);
    const NET_CONN_INFO former = coreapi_test::Conn(dir + "/former");
    ASSERT_EQ(0u, QxInitDestination(&info, &former, 0, 0));
    IQorGlintDev* dev = nullptr;
    ASSERT_EQ(0u, CreateIQorGlintDev(&dev));
    EXPECT_TRUE(dev->IsBackupDev(plat::FromUtf8(dest).c_str()));
    dev->Release();
    const std::wstring ini = plat::FromUtf8(dest) + L"\\desktop.ini";
    EXPECT_EQ(L"{96CD915A-4185-49F2-8EC7-71378EAB7F77}",
              plat::GetPrivateProfileString(L".ShellClassInfo", L"CLSID.Nox", L"", ini));
    EXPECT_EQ(L"BackupDestination.ico", plat::GetPrivateProfileString(L".ShellClassInfo", L"IconFile", L"", ini));
    // The destination stays writable for the jobs.
    EXPECT_NE(0, coreapi_test::HostMode(dest) & S_IWUSR);

    // Copy mode on a folder that is a destination already changes nothing.
    const std::string signature = nox_test::ReadHostFile(dest + "/BackupDev.sig");
    ASSERT_FALSE(signature.empty());
    EXPECT_EQ(kFolderAlreadyBackupDestination, QxInitDestination(&info, nullptr, 1, 1));
    EXPECT_EQ(signature, nox_test::ReadHostFile(dest + "/BackupDev.sig"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxInitDestination(nullptr, nullptr, 0, 0));

    // Another icon of the folder is kept; the class is written again.
    const std::string other = dir + "/other";
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(other)));
    const std::wstring otherIni = plat::FromUtf8(other) + L"\\desktop.ini";
    ASSERT_EQ(0u, plat::WritePrivateProfileString(L".ShellClassInfo", L"IconFile", L"mine.ico", otherIni));
    ASSERT_EQ(0u, plat::WritePrivateProfileString(L".ShellClassInfo", L"CLSID.Nox", L"{0}", otherIni));
    EXPECT_EQ(0u, WqDesktopFile(plat::FromUtf8(other).c_str()));
    EXPECT_EQ(L"mine.ico", plat::GetPrivateProfileString(L".ShellClassInfo", L"IconFile", L"", otherIni));
    EXPECT_EQ(L"{96CD915A-4185-49F2-8EC7-71378EAB7F77}",
              plat::GetPrivateProfileString(L".ShellClassInfo", L"CLSID.Nox", L"", otherIni));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), WqDesktopFile(nullptr));

    uint32_t type = 99;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxGetDestinationVolumeType(L"", &type));
    EXPECT_EQ(99u, type);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED),
              QxGetDestinationVolumeType(plat::FromUtf8(dir + "/missing").c_str(), &type));
    const DWORD rc = QxGetDestinationVolumeType(plat::FromUtf8(dest).c_str(), &type);
    EXPECT_LE(type, static_cast<uint32_t>(kDestVolumeRemote)) << rc;
}

RESTORE_DEST_INFO Restore(const wchar_t* path, const wchar_t* destUser, const wchar_t* host,
                          const wchar_t* sourceUser) {
    RESTORE_DEST_INFO r{};
    SetNetConnField(r.szDestPath, path);
    SetNetConnField(r.szUserName, destUser);
    SetNetConnField(r.szHostName, host);
    SetNetConnField(r.szSourceUser, sourceUser);
    return r;
}

TEST(RestoreDestination, AccountsOnOneServerAndLocalFolders) {
    struct Case {
        RESTORE_DEST_INFO info;
        DWORD expected;
    };
    const Case cases[] = {
        // The same user with and without its domain: valid.
        {Restore(L"\\\\10.9.8.7\\share", L"DOM\\alice", L"10.9.8.7", L"alice"), 0},
        // Another user on the source host's own server.
        {Restore(L"\\\\10.9.8.7\\share", L"bob", L"10.9.8.7", L"alice"), kRestoreAccountNotSame},
        // A host name with dots is compared as text: never a resolved address.
        {Restore(L"\\\\10.9.8.7\\share", L"bob", L"host.example", L"alice"), 0},
        // No source: only the drive letters count.
        {Restore(L"\\\\10.9.8.7\\share", L"bob", L"", L""), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, QxCheckRestDestValid(&c.info)) << plat::ToUtf8(NetConnField(c.info.szUserName));

    const std::string dir = nox_test::MakeTempFolder("restore");
    RESTORE_DEST_INFO local = Restore(plat::FromUtf8(dir).c_str(), L"", L"", L"");
    EXPECT_EQ(0u, QxCheckRestDestValid(&local));
    nox_test::WriteHostFile(dir + "/file", "x");
    local = Restore(plat::FromUtf8(dir + "/file/below").c_str(), L"", L"", L"");
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), QxCheckRestDestValid(&local));
}

}  // namespace
