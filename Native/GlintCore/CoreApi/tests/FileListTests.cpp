// The file list handler: a fixture tree (nested folders, a mount point, a link
// loop, names with spaces and non-ASCII letters) walked through the handler
// gives what find gives, without following the loop; paging, filters, the
// hidden system folders and the reparse checks.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "Browse/FileAttrib.h"
#include "Browse/FileList.h"
#include "CoreApiFileList.h"
#include "CoreApiTestSupport.h"
#include "Files.h"
#include "NetConnInfo.h"
#include "ShareConnections.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

struct Handler {
    IFileListHandler* h = nullptr;
    Handler() { EXPECT_EQ(0u, CreateIFileListHandler(&h)); }
    ~Handler() { h->Release(); }
};

// Every path below root as the handler shows it, relative to root.
void Walk(IFileListHandler* h, const std::string& root, const std::string& rel, std::set<std::string>& out) {
    std::vector<FILE_LIST_ENTRY> entries;
    uint32_t count = kListNoLimit;
    ASSERT_EQ(0u, h->GetFileListEx(entries, kListFilesAndFolders, &count, plat::FromUtf8(root + rel)));
    ASSERT_EQ(entries.size(), count);
    for (const auto& e : entries) {
        const std::string child = rel + "/" + plat::ToUtf8(e.strName);
        out.insert(child.substr(1));
        if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) Walk(h, root, child, out);
    }
}

std::set<std::string> Find(const std::string& root) {
    std::set<std::string> out;
    FILE* pipe = ::popen(("cd '" + root + "' && find . -mindepth 1").c_str(), "r");
    if (!pipe) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        out.insert(s.substr(2));
    }
    ::pclose(pipe);
    return out;
}

TEST(FileList, AFixtureTreeListsAsFindListsItWithoutFollowingTheLoop) {
    const std::string root = nox_test::MakeTempFolder("tree");
    for (const char* d : {"/a b/\xc3\xbc \xc3\xb1", "/nested/deeper/deepest", "/empty", "/mnt"})
        ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(root + d)));
    nox_test::WriteHostFile(root + "/a b/\xc3\xbc \xc3\xb1/file one.txt", "1");
    nox_test::WriteHostFile(root + "/a b/x", "2");
    nox_test::WriteHostFile(root + "/nested/deeper/deepest/f", "3");
    nox_test::WriteHostFile(root + "/na\xc3\xafve file", "4");
    ASSERT_EQ(0, ::symlink("..", (root + "/nested/loop").c_str()));
    ASSERT_EQ(0, ::symlink("nested", (root + "/to nested").c_str()));
    // A file system mounted inside the tree (root only; without it the folder stays a folder).
    const bool mounted = ::mount("tmpfs", (root + "/mnt").c_str(), "tmpfs", 0, "size=1m") == 0;
    if (mounted) {
        ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(root + "/mnt/inside")));
        nox_test::WriteHostFile(root + "/mnt/inside/g", "5");
    }
    Handler o;
    std::set<std::string> listed;
    Walk(o.h, root, "", listed);
    const std::set<std::string> found = Find(root);
    if (mounted) {
        // The same volume shown a second time, at a longer path, is a circle: it lists nothing.
        if (::mount((root + "/mnt").c_str(), (root + "/empty").c_str(), nullptr, MS_BIND, nullptr) == 0) {
            std::vector<FILE_LIST_ENTRY> again;
            uint32_t count = kListNoLimit;
            EXPECT_EQ(0u, o.h->GetFileListEx(again, 0, &count, plat::FromUtf8(root + "/empty")));
            EXPECT_TRUE(again.empty());
            again.clear();
            count = kListNoLimit;
            EXPECT_EQ(0u, o.h->GetFileListEx(again, 0, &count, plat::FromUtf8(root + "/mnt")));
            EXPECT_EQ(1u, again.size());
            ::umount((root + "/empty").c_str());
        }
        ::umount((root + "/mnt").c_str());
    }
    EXPECT_EQ(found, listed);
    EXPECT_EQ(1u, listed.count("nested/loop"));
    EXPECT_EQ(0u, listed.count("nested/loop/nested"));
    if (mounted) {
        EXPECT_EQ(1u, listed.count("mnt/inside/g"));
    } else {
        std::printf("no tmpfs could be mounted: the mount point part of the tree was not shown\n");
    }
}

TEST(FileList, PagesFiltersAndHiddenSystemFolders) {
    const std::string root = nox_test::MakeTempFolder("pages");
    for (const char* f : {"/f1", "/f2", "/f3"}) nox_test::WriteHostFile(root + f, "x");
    for (const char* d : {"/d1", "/d2"}) ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(root + d)));
    Handler o;
    std::vector<FILE_LIST_ENTRY> entries;
    uint32_t count = 2;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), o.h->GetFileListEx(entries, 0, &count, std::wstring()));
    const uint32_t pages[] = {2, 2, 1, 0};
    for (size_t i = 0; i < 4; ++i) {
        count = 2;
        ASSERT_EQ(0u, o.h->GetFileListEx(entries, 0, &count, i == 0 ? plat::FromUtf8(root) : std::wstring()));
        EXPECT_EQ(pages[i], count) << i;
    }
    EXPECT_EQ(5u, entries.size());
    for (const auto& e : entries) EXPECT_EQ(plat::FromUtf8(root), e.strPath);

    const std::pair<int, size_t> filters[] = {{kListFoldersOnly, 2}, {kListFilesOnly, 3}, {7, 5}};
    for (const auto& [filter, n] : filters) {
        entries.clear();
        count = kListNoLimit;
        ASSERT_EQ(0u, o.h->GetFileListEx(entries, filter, &count, plat::FromUtf8(root)));
        EXPECT_EQ(n, entries.size()) << filter;
    }
    entries.clear();
    count = kListNoLimit;
    EXPECT_NE(0u, o.h->GetFileListEx(entries, 0, &count, plat::FromUtf8(root + "/missing")));

    const std::vector<std::wstring> excluded = {L"RECYCLER", L"$Recycle.bin", L"Recycled",
                                                L"System Volume Information"};
    const std::pair<const wchar_t*, bool> paths[] = {
        {L"C:\\recycler", true},
        {L"C:\\$RECYCLE.BIN\\", true},
        {L"C:\\a\\Recycled", false},
        {L"C:\\", false},
        {L"\\\\srv\\C$\\System Volume Information", true},
        {L"\\\\srv\\share\\System Volume Information", false},
        {L"\\\\srv\\Recycled", true},
        {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\recycled", true},
        {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\a\\recycled", false},
    };
    for (const auto& [p, hidden] : paths) EXPECT_EQ(hidden, coreapi::IsExcludedFolder(p, excluded)) << plat::ToUtf8(p);
}

TEST(FileList, ANameHoldingBackslashesNeverBecomesAPath) {
    const std::string root = nox_test::MakeTempFolder("names");
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(root + "/inner")));
    // On this host a backslash is an ordinary character of a name; the files
    // layer would read it as a separator, so such a name must never be joined
    // into a path (here it would name the folder two levels up).
    ASSERT_EQ(0, ::mkdir((root + "/inner/..\\..").c_str(), 0755));
    Handler o;
    std::vector<FILE_LIST_ENTRY> entries;
    uint32_t count = kListNoLimit;
    ASSERT_EQ(0u, o.h->GetFileListEx(entries, 0, &count, plat::FromUtf8(root + "/inner")));
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(L"..\\..", entries[0].strName);
    EXPECT_NE(0u, entries[0].dwFileAttributes & FILE_ATTRIBUTE_READONLY);  // no write test was made
    std::vector<plat::DirEntry> left;
    ASSERT_EQ(0u, plat::Fs().List(plat::FromUtf8(nox_test::TestDataRoot()), &left));
    for (const auto& e : left) EXPECT_EQ(std::wstring::npos, e.name.find(L"testaccesswrite")) << plat::ToUtf8(e.name);
}

TEST(FileList, ReparsePointsAndTheirPaths) {
    std::vector<std::wstring> all;
    coreapi::CFileAttrib::GetAllPath(all, L"C:\\a\\b\\");
    EXPECT_EQ((std::vector<std::wstring>{L"C:", L"C:\\a", L"C:\\a\\b"}), all);
    coreapi::CFileAttrib::GetAllPath(all, L"\\\\?\\Volume{x}\\a");
    EXPECT_EQ((std::vector<std::wstring>{L"\\\\?\\Volume{x}", L"\\\\?\\Volume{x}\\a"}), all);

    const std::string root = nox_test::MakeTempFolder("reparse");
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(root + "/dir")));
    ASSERT_EQ(0, ::symlink("dir", (root + "/rel").c_str()));
    coreapi::CFileAttrib a;
    ASSERT_EQ(0u, a.Initialize(plat::FromUtf8(root + "/rel").c_str(), TRUE));
    EXPECT_EQ(coreapi::IO_REPARSE_TAG_SYMLINK, a.dwReparseTag);
    EXPECT_EQ(1u, a.bRelative);
    EXPECT_EQ(L"dir", a.strSubstituteName);
    EXPECT_FALSE(coreapi::CFileAttrib::IsCircleReparse(plat::FromUtf8(root + "/dir").c_str()));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), a.Initialize(nullptr, TRUE));

    Handler o;
    EXPECT_FALSE(o.h->CheckFolderContainBackups(plat::FromUtf8(root)));
    EXPECT_FALSE(o.h->IsFolderInBackupDestination(plat::FromUtf8(root + "/dir")));
    EXPECT_TRUE(CheckFileFolderExist(plat::FromUtf8(root + "/dir")));
    EXPECT_FALSE(CheckFileFolderExist(plat::FromUtf8(root + "/none")));
}

TEST(FileList, TheSharesOfAServerAndTheContentOfAShare) {
    const std::string folder = nox_test::MakeTempFolder("srvshares");
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(folder + "/inside")));
    nox_test::WriteHostFile(folder + "/file.txt", "x");
    for (const wchar_t* share : {L"data", L"Recycled", L"C$", L"backups"})
        plat::PathMap::SetShare(L"lister", share, folder);
    const std::wstring password = L"s3cret-lister";
    ASSERT_EQ(0u, plat::ShareAccounts::Add(L"lister", L"data", L"DOM\\u", password));
    auto record = [&](const std::wstring& path, const std::wstring& pw) {
        NET_CONN_INFO info{};
        SetNetConnField(info.szDomain, L"DOM");
        SetNetConnField(info.szUserName, L"u");
        SetNetConnField(info.szPassword, pw);
        SetNetConnField(info.szDestPath, path);
        return info;
    };

    Handler o;
    // A bare server path, with and without its final backslash: every share but
    // the hidden ones, as folders held by the path exactly as given; filter and
    // limit do not apply.
    for (const std::wstring server : {L"\\\\lister", L"\\\\lister\\"}) {
        const NET_CONN_INFO info = record(server, password);
        std::vector<FILE_LIST_ENTRY> entries;
        uint32_t count = 1;
        ASSERT_EQ(0u, o.h->GetFileListEx(entries, kListFilesOnly, &count, &info)) << plat::ToUtf8(server);
        std::set<std::wstring> names;
        for (const auto& e : entries) {
            names.insert(e.strName);
            EXPECT_EQ(server, e.strPath);
            EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), e.dwFileAttributes);
            EXPECT_EQ(0u, e.nFileSizeLow + e.nFileSizeHigh);
        }
        EXPECT_EQ((std::set<std::wstring>{L"data", L"C$", L"backups"}), names);
        EXPECT_EQ(entries.size(), count);
    }
    std::vector<FILE_LIST_ENTRY> entries;
    uint32_t count = kListNoLimit;
    const NET_CONN_INFO wrong = record(L"\\\\lister", L"not-it");
    EXPECT_EQ(static_cast<DWORD>(ERROR_LOGON_FAILURE), o.h->GetFileListEx(entries, 0, &count, &wrong));
    EXPECT_TRUE(entries.empty());

    // A share path lists the share's content.
    const NET_CONN_INFO share = record(L"\\\\lister\\data", password);
    count = kListNoLimit;
    ASSERT_EQ(0u, o.h->GetFileListEx(entries, 0, &count, &share));
    std::set<std::wstring> names;
    for (const auto& e : entries) names.insert(e.strName);
    EXPECT_EQ((std::set<std::wstring>{L"inside", L"file.txt"}), names);
    (void)WNetCancelConnection2W(L"\\\\lister", 0, TRUE);
}

}  // namespace
