/*
 * Drives the files layer against real host folders: Windows-style paths are mapped to host paths,
 * names are looked up without case, and opens, renames and deletes must give Windows error codes.
 * The usual course is a fresh temporary folder, changes made through Fs() or straight through
 * POSIX calls, then a comparison of what MapPath answers with what the host holds. A look-up that
 * finds no entry succeeds and returns the name as it was asked, so a missing name shows as the
 * asked spelling and not as an error. Child processes and threads stand in for other programs that
 * change the same folder meanwhile. Drive and share mappings, the group-readable switch and the
 * umask belong to the whole process, so a test that changes them also affects those after it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fstream>
#include <random>
#include <set>
#include <iterator>

#include "Files.h"
#include "FolderIndex.h"
#include "TestSupport.h"
#include "Text.h"

using namespace plat;

namespace {

std::wstring W(const std::string& s) { return FromUtf8(s); }

}  // namespace

// Each row goes through MapPathLexical, which works on the text alone, and then through MapPath,
// which also looks at the host's folders. Both must agree here, because the look-up has no
// differently cased entry to prefer.
TEST(PathMapping, WindowsFormsMapOntoHostFolders) {
    const std::string d = nox_test::MakeTempFolder("drive");
    const std::string s = nox_test::MakeTempFolder("share");
    PathMap::SetDrive(L'Q', d);
    PathMap::SetShare(L"server", L"Backups", s);
    // A drive that stands for the host root is the edge case for joining: V:\x must give /x and
    // not //x, and a bare V: must give / and not an empty string.
    PathMap::SetDrive(L'V', "/");
    struct Case {
        std::wstring win;
        std::string host;
    };
    // The rows cover drive, share and long-path prefixes, absolute host paths with mixed
    // separators, and relative ones. In Q:\..\..\etc neither ".." has a component left to remove,
    // so the result is d + "/etc"; on a share the same rule stops at the share's folder. A lone
    // surrogate such as 0xD800 has no UTF-8 form and comes out as the three bytes of U+FFFD.
    const Case cases[] = {
        {L"Q:\\VStore\\S0000000001", d + "/VStore/S0000000001"},
        {L"q:/a/./b/../c", d + "/a/c"},
        {L"Q:\\..\\..\\etc", d + "/etc"},  // never above the drive root
        {L"\\\\?\\Q:\\x", d + "/x"},
        {L"\\\\SERVER\\backups\\dest\\Index", s + "/dest/Index"},
        {L"\\\\?\\UNC\\server\\Backups\\y", s + "/y"},
        {L"\\\\server\\Backups\\..\\..\\z", s + "/z"},
        {L"/srv/backup\\VStore\\S0000000001", "/srv/backup/VStore/S0000000001"},
        {L"rel\\dir\\f", "./rel/dir/f"},
        {L"Q:", d},
        {L"q:\\", d},
        {L"Q:a\\\\b\\.\\", d + "/a/b"},
        {L"/", "/"},
        {L"/srv//x/./y/", "/srv/x/y"},
        {L"/srv/a/../b", "/srv/b"},
        {L"\\data\\x", PathMap::GetDrive(L'C') + "/data/x"},
        {L"/srv/Z\u00fcrich\\\u65e5\u672c", "/srv/Z\xc3\xbcrich/\xe6\x97\xa5\xe6\x9c\xac"},
        {std::wstring(L"/srv/") + static_cast<wchar_t>(0xD800) + L".x", "/srv/\xef\xbf\xbd.x"},
        {std::wstring(L"/srv/a/b\\") + static_cast<wchar_t>(-1), "/srv/a/b/\xef\xbf\xbd"},
        {L"/srv/plain/longer folder name/Z\u00fcrich\\x", "/srv/plain/longer folder name/Z\xc3\xbcrich/x"},
        {L"/srv/\u00e9/../b", "/srv/b"},
        {L"/srv/a/.\\.b/c.", "/srv/a/.b/c."},
        {L"/srv/a/..b/...", "/srv/a/..b/..."},
        {L"Q:\\\\x\\y", d + "/x/y"},
        {L"V:\\x", "/x"},
        {L"V:", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.win));
        std::string host;
        ASSERT_EQ(ERROR_SUCCESS, MapPathLexical(c.win, &host));
        EXPECT_EQ(c.host, host);
        ASSERT_EQ(ERROR_SUCCESS, MapPath(c.win, &host));  // nothing there to find in another case
        EXPECT_EQ(c.host, host);
    }
    std::string host;
    // The failures are told apart: a share nobody configured, a server with no share name after
    // it, and an empty path each have a code of their own.
    EXPECT_EQ(ERROR_BAD_NET_NAME, MapPathLexical(L"\\\\server\\unknown\\x", &host));
    EXPECT_EQ(ERROR_BAD_PATHNAME, MapPathLexical(L"\\\\server", &host));
    EXPECT_EQ(ERROR_INVALID_NAME, MapPathLexical(L"", &host));
    // The lengths are passed explicitly because building the string from the bare literal would
    // stop at the first null and lose the part being tested. A null is refused wherever it stands,
    // also behind a non-ASCII character or as the very last one.
    EXPECT_EQ(ERROR_INVALID_NAME, MapPathLexical(std::wstring(L"/srv/a\0b", 9), &host));
    EXPECT_EQ(ERROR_INVALID_NAME, MapPath(std::wstring(L"Q:\\a\0b", 7), &host));
    EXPECT_EQ(ERROR_INVALID_NAME, MapPathLexical(std::wstring(L"/srv/\u00e9\0b", 8), &host));
    EXPECT_EQ(ERROR_INVALID_NAME, MapPathLexical(std::wstring(L"/srv/a/\u00e9/\0", 10), &host));
}

// Host paths of many generated paths, whatever their characters: each
// component as UTF-8 (a character that is no Unicode scalar as U+FFFD), empty
// and "." components dropped, ".." taking the one before it away.
TEST(PathMapping, GeneratedPathsMapComponentByComponent) {
    // Separators and dots are drawn like any other piece, so neighbours can fuse: two "." pieces
    // in a row form "..", and "a" followed by "." is the ordinary name "a.". The expected result
    // is therefore worked out from the finished string, not from the pieces.
    const std::wstring pieces[] = {L"a", L"Bc",     L".",      L"..",         L" ",     L"\\",
                                   L"/", L"\u00e9", L"\u4e2d", L"\U0001F600", L"x.tmp", L"~obj000042.tmp"};
    // The first three values are no Unicode scalars: a surrogate, the first value past U+10FFFF,
    // and -1. The other two are valid and lie on either side of the step from one UTF-8 byte to
    // two.
    const wchar_t odd[] = {0xD800, 0x110000, static_cast<wchar_t>(-1), 0x7F, 0x80};
    // A constant seed gives the same paths in each run, so a failing one can be reproduced.
    std::mt19937 rng(4711);
    for (int round = 0; round < 5000; ++round) {
        std::wstring path = L"/";
        const int count = static_cast<int>(rng() % 12);
        for (int k = 0; k < count; ++k) {
            if (rng() % 8 == 0)
                path += odd[rng() % 5];
            else
                path += pieces[rng() % 12];
        }
        // Two separators at the start would have the form of a share path, which follows other
        // rules. Putting a name between them keeps the path an absolute host path: "/\a" becomes
        // "/r\a".
        if (path.size() > 1 && (path[1] == L'\\' || path[1] == L'/')) path.insert(1, L"r");
        std::vector<std::wstring> parts;
        std::wstring part;
        // The loop runs one step past the last character so that the end of the string closes the
        // last component just as a separator does.
        for (size_t i = 0; i <= path.size(); ++i) {
            if (i < path.size() && path[i] != L'\\' && path[i] != L'/') {
                part += path[i];
                continue;
            }
            if (part == L"..") {
                // With nothing left to take away, ".." is dropped, which keeps the path at or
                // below the root.
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != L".") {
                parts.push_back(part);
            }
            part.clear();
        }
        std::string want;
        for (const auto& c : parts) want += "/" + ToUtf8(c);
        // When all components cancel out, as in "/a/..", the root itself remains.
        if (want.empty()) want = "/";
        std::string host;
        ASSERT_EQ(ERROR_SUCCESS, MapPathLexical(path, &host)) << ToUtf8(path);
        ASSERT_EQ(want, host) << ToUtf8(path);
    }
}

// Mappings read from paths.conf must work like those set in code: drive letters, servers and
// shares are matched without case, and the blanks around "=" are not part of the folder name.
TEST(PathMapping, ConfigurationFileNamesDrivesAndShares) {
    const std::string d = nox_test::MakeTempFolder("cfgdrive");
    const std::string s = nox_test::MakeTempFolder("cfgshare");
    {
        std::ofstream out(nox_test::TestDataRoot() + "/paths.conf");
        out << "# drives and shares\nR: = " << d << "\n\\\\nas01\\dest = " << s << "\n";
    }
    // Reload comes after the block above has ended, because the stream's destructor is what
    // flushes and closes the file; earlier, the file could still be empty.
    PathMap::Reload();
    std::string host;
    ASSERT_EQ(ERROR_SUCCESS, MapPathLexical(L"r:\\x", &host));
    EXPECT_EQ(d + "/x", host);
    ASSERT_EQ(ERROR_SUCCESS, MapPathLexical(L"\\\\NAS01\\DEST\\y", &host));
    EXPECT_EQ(s + "/y", host);
    // An unconfigured drive gets its folder under the data root.
    ASSERT_EQ(ERROR_SUCCESS, MapPathLexical(L"K:\\", &host));
    EXPECT_EQ(nox_test::TestDataRoot() + "/drives/K", host);
}

// The host tells Case from case, so the layer has to find an existing entry for a name spelled
// differently. Components that do not exist keep the spelling of the caller.
TEST(Files, MissingComponentsAreFoundWithoutCase) {
    const std::string root = nox_test::MakeTempFolder("case");
    ASSERT_EQ(0, ::mkdir((root + "/VStore").c_str(), 0755));
    // The unnamed stream is destroyed at the end of the statement, so the file is complete before
    // the look-up.
    std::ofstream(root + "/VStore/BackupInfo.XML") << "x";
    const std::wstring base = W(root);
    EXPECT_TRUE(PathExists(base + L"\\vstore\\backupinfo.xml"));
    std::string host;
    ASSERT_EQ(ERROR_SUCCESS, MapPath(base + L"\\VSTORE\\new\\File.txt", &host));
    EXPECT_EQ(root + "/VStore/new/File.txt", host);  // existing folder found, new parts as given
    // The tree has to grow inside the existing VStore. Had a second folder "vstore" been made
    // instead, the stat of the exact host path below would fail.
    ASSERT_EQ(ERROR_SUCCESS, CreateDirectoryTree(base + L"\\vstore\\S0000000001\\Disk"));
    struct stat st;
    EXPECT_EQ(0, ::stat((root + "/VStore/S0000000001/Disk").c_str(), &st));
}

namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. If the mapping
// fails, that is recorded and the caller still gets a string to compare.
std::string Mapped(const std::wstring& path) {
    std::string host;
    EXPECT_EQ(ERROR_SUCCESS, MapPath(path, &host));
    return host;
}

// Makes the file behind the back of the files layer, with plain host calls. O_CREAT without O_EXCL
// leaves an existing file and its content alone.
void Touch(const std::string& host) {
    const int fd = ::open(host.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << host;
    ::close(fd);
}

// Asks the host for exactly this spelling. lstat does not follow links, so a link whose target is
// missing still counts as existing.
bool HostExists(const std::string& host) {
    struct stat st;
    return ::lstat(host.c_str(), &st) == 0;
}

// A folder of objects made as the engine makes them: under a temporary name,
// then renamed, so that the folder's index of names is in use.
std::wstring FolderOfObjects(const std::string& root, int count) {
    const std::wstring base = W(root);
    // The objects end up as Obj0.Dat to Obj(count-1).Dat. Tests rely on that range, for instance
    // by asking for OBJ300.DAT in a folder of 300 to get a name that is not there.
    for (int i = 0; i < count; ++i) {
        const std::wstring tmp = base + Format(L"\\obj%d.tmp", i);
        std::unique_ptr<IFile> f;
        EXPECT_EQ(ERROR_SUCCESS, Fs().Open(tmp, OpenMode::ReadWrite(Disposition::CreateNew), &f));
        // The file is closed before its rename, so no open handle can influence the result.
        f.reset();
        EXPECT_EQ(ERROR_SUCCESS, Fs().Rename(tmp, base + Format(L"\\Obj%d.Dat", i), false));
    }
    return base;
}

}  // namespace

// Another process (or code beside the files layer) may change a folder at any
// moment, also right after one of the layer's own changes: each such change is
// seen by the next look-up.
TEST(Files, NamesWithoutCaseFollowChangesMadeOutsideTheFilesLayer) {
    const std::string root = nox_test::MakeTempFolder("caseindex");
    const std::wstring base = FolderOfObjects(root, 300);
    EXPECT_EQ(root + "/Obj5.Dat", Mapped(base + L"\\OBJ5.DAT"));
    EXPECT_EQ(root + "/OBJ300.DAT", Mapped(base + L"\\OBJ300.DAT"));  // as given: nothing of that name
    for (int k = 0; k < 100; ++k) {
        SCOPED_TRACE(k);
        // Our own change, then one from outside within the same moment.
        std::unique_ptr<IFile> f;
        ASSERT_EQ(ERROR_SUCCESS,
                  Fs().Open(base + Format(L"\\mine%d", k), OpenMode::ReadWrite(Disposition::CreateNew), &f));
        // The outside change follows the layer's own so closely that the folder's time stamp may
        // not differ between the two; the new name must be found nevertheless.
        Touch(root + "/Out" + std::to_string(k) + ".Txt");
        EXPECT_EQ(root + "/Out" + std::to_string(k) + ".Txt", Mapped(base + Format(L"\\OUT%d.TXT", k)));
        // Creating the name in another case opens what is there.
        Touch(root + "/Case" + std::to_string(k) + ".BIN");
        ASSERT_EQ(ERROR_SUCCESS,
                  Fs().Open(base + Format(L"\\case%d.bin", k), OpenMode::ReadWrite(Disposition::CreateAlways), &f));
        // On a host that tells case apart, a wrongly made second file would sit here under the
        // lower-case name.
        EXPECT_FALSE(HostExists(root + "/case" + std::to_string(k) + ".bin"));
        // Renamed and deleted from outside.
        ASSERT_EQ(0, ::rename((root + "/Obj" + std::to_string(k) + ".Dat").c_str(),
                              (root + "/Moved" + std::to_string(k)).c_str()));
        // Once the file is renamed away, the old name must no longer be found, so the answer is
        // the asked spelling OBJk.DAT, while the next line finds the new name Movedk.
        EXPECT_EQ(root + "/OBJ" + std::to_string(k) + ".DAT", Mapped(base + Format(L"\\OBJ%d.DAT", k)));
        EXPECT_EQ(root + "/Moved" + std::to_string(k), Mapped(base + Format(L"\\MOVED%d", k)));
        // A change from outside just before one of ours that names its file exactly.
        Touch(root + "/Pre" + std::to_string(k) + ".Txt");
        ASSERT_EQ(ERROR_SUCCESS, Fs().Delete(base + Format(L"\\mine%d", k)));
        // An index that took the folder's state after its own delete as fully known would miss
        // PrekTxt's arrival just before it, and the name would come back in capitals.
        EXPECT_EQ(root + "/Pre" + std::to_string(k) + ".Txt", Mapped(base + Format(L"\\PRE%d.TXT", k)));
        ASSERT_EQ(0, ::unlink((root + "/Moved" + std::to_string(k)).c_str()));
        EXPECT_EQ(root + "/MOVED" + std::to_string(k), Mapped(base + Format(L"\\MOVED%d", k)));
    }
    // Another process.
    const int code = nox_test::WaitChild(nox_test::RunInChild([&] {
        Touch(root + "/FromChild.Txt");
        return 0;
    }));
    ASSERT_EQ(0, code);
    EXPECT_EQ(root + "/FromChild.Txt", Mapped(base + L"\\fromchild.txt"));
    // The folder replaced by another of the same path.
    ASSERT_EQ(0, ::rename(root.c_str(), (root + ".old").c_str()));
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0700));
    Touch(root + "/Fresh.Txt");
    EXPECT_EQ(root + "/Fresh.Txt", Mapped(base + L"\\FRESH.TXT"));
    // Obj250.Dat still exists, but in the folder that was moved aside. An index kept for the path
    // alone would wrongly find it in the new folder.
    EXPECT_EQ(root + "/OBJ250.DAT", Mapped(base + L"\\OBJ250.DAT"));
}

// Threads of the process change one folder side by side, as the archive's
// writers do: each finds its own names without case at once and the folder
// is not read again for their changes, while a change another process makes
// meanwhile is still found (within the second after which an index is read
// again whatever its times say).
TEST(Files, NamesWithoutCaseWhileThreadsOfTheProcessChangeTheFolder) {
    const std::string root = nox_test::MakeTempFolder("casethreads");
    const std::wstring base = FolderOfObjects(root, 1200);
    EXPECT_EQ(root + "/Obj5.Dat", Mapped(base + L"\\OBJ5.DAT"));
    // Taken after the first look-up, so that whatever reading that one caused is not charged to
    // the threads.
    const uint64_t readsBefore = folder_index::FolderReads();
    const auto start = std::chrono::steady_clock::now();
    constexpr int kThreads = 4;
    constexpr int kEach = 400;
    // The threads add up their failed rounds here, and the total is checked once after they have
    // been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::wstring tmp = base + Format(L"\\t%d-%d.tmp", t, i);
                std::unique_ptr<IFile> f;
                std::string host;
                // One round as a single chain: create under a temporary name, close, rename to the
                // final name, look it up in capitals, and delete every second one in lower case.
                // The comma expression closes the file before the rename, and the first step that
                // fails ends the chain and counts the round as wrong.
                if (Fs().Open(tmp, OpenMode::ReadWrite(Disposition::CreateNew), &f) != ERROR_SUCCESS ||
                    (f.reset(), Fs().Rename(tmp, base + Format(L"\\New%d-%d.Dat", t, i), true)) != ERROR_SUCCESS ||
                    MapPath(base + Format(L"\\NEW%d-%d.DAT", t, i), &host) != ERROR_SUCCESS ||
                    host != root + "/New" + std::to_string(t) + "-" + std::to_string(i) + ".Dat" ||
                    (i % 2 == 0 && Fs().Delete(base + Format(L"\\new%d-%d.dat", t, i)) != ERROR_SUCCESS))
                    ++wrong;
            }
        });
    // Another process's changes while the threads write: a look-up finds each.
    const auto seenWithin = [&](const std::wstring& path, const std::string& expected) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        std::string host;
        while (MapPath(path, &host) == ERROR_SUCCESS && host != expected && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return host;
    };
    constexpr int kForeign = 10;
    for (int k = 0; k < kForeign; ++k) {
        SCOPED_TRACE(k);
        const std::string made = root + "/Foreign" + std::to_string(k) + ".Txt";
        const std::string away = root + "/Away" + std::to_string(k);
        // The child uses bare host calls, so the parent's index can learn of the change only from
        // the folder itself.
        ASSERT_EQ(0, nox_test::WaitChild(nox_test::RunInChild([&] {
                      const int fd = ::open(made.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                      return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
                  })));
        EXPECT_EQ(made, seenWithin(base + Format(L"\\FOREIGN%d.TXT", k), made));
        ASSERT_EQ(0, nox_test::WaitChild(
                         nox_test::RunInChild([&] { return ::rename(made.c_str(), away.c_str()) == 0 ? 0 : 1; })));
        EXPECT_EQ(away, seenWithin(base + Format(L"\\AWAY%d", k), away));
        const std::string gone = root + "/FOREIGN" + std::to_string(k) + ".TXT";
        // After the rename the old name has to disappear, and for a name without an entry the
        // expected answer is the asked spelling.
        EXPECT_EQ(gone, seenWithin(base + Format(L"\\FOREIGN%d.TXT", k), gone));
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(0, wrong.load());
    // Reads for the other process's changes and one a second; none for the threads' own.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // The bound allows three reads for each foreign round and two for each second begun: a run of
    // 2 full seconds may read 30 + 2 * 3 = 36 times. The threads make 1600 creations, 1600 renames
    // and 800 deletions, so reading the folder again for their own changes would go far beyond it.
    EXPECT_LE(folder_index::FolderReads() - readsBefore, static_cast<uint64_t>(3 * kForeign + 2 * (seconds + 1)));
    // Once the threads are done, another process's change is found at once.
    ASSERT_EQ(0, nox_test::WaitChild(nox_test::RunInChild([&] {
                  const int fd = ::open((root + "/Late.Txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                  return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
              })));
    // A single look-up without waiting, unlike the repeated ones above.
    EXPECT_EQ(root + "/Late.Txt", Mapped(base + L"\\LATE.TXT"));
}

// Two host files may differ in case alone, which Windows would not allow. The exact spelling wins
// if it exists, and otherwise either twin is an acceptable answer.
TEST(Files, NamesDifferingOnlyInCaseOnTheHost) {
    const std::string root = nox_test::MakeTempFolder("casetwins");
    const std::wstring base = FolderOfObjects(root, 20);
    Touch(root + "/twin.txt");
    Touch(root + "/TWIN.TXT");
    const std::string first = Mapped(base + L"\\Twin.Txt");
    EXPECT_TRUE(first == root + "/twin.txt" || first == root + "/TWIN.TXT") << first;
    // "twin.txt" names one of the two exactly, so that one is deleted and TWIN.TXT has to remain.
    // The second delete matches no spelling exactly and takes the one left.
    ASSERT_EQ(ERROR_SUCCESS, Fs().Delete(base + L"\\twin.txt"));
    EXPECT_EQ(root + "/TWIN.TXT", Mapped(base + L"\\Twin.Txt"));
    ASSERT_EQ(ERROR_SUCCESS, Fs().Delete(base + L"\\Twin.Txt"));
    EXPECT_EQ(root + "/Twin.Txt", Mapped(base + L"\\Twin.Txt"));
    // A rename onto a name that exists in another case does not make a second one.
    std::unique_ptr<IFile> f;
    ASSERT_EQ(ERROR_SUCCESS, Fs().Open(base + L"\\new.tmp", OpenMode::ReadWrite(Disposition::CreateNew), &f));
    f.reset();
    // The target matches Obj3.Dat without case, so a rename that may not replace has to fail. A
    // check of the exact host name alone would see it as free and leave two files.
    EXPECT_EQ(ERROR_ALREADY_EXISTS, Fs().Rename(base + L"\\new.tmp", base + L"\\OBJ3.DAT", false));
    EXPECT_EQ(ERROR_FILE_EXISTS, Fs().Open(base + L"\\obj3.dat", OpenMode::ReadWrite(Disposition::CreateNew), &f));
    ASSERT_EQ(ERROR_SUCCESS, Fs().CreateDirectory(base + L"\\Sub"));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, Fs().CreateDirectory(base + L"\\SUB"));
    // The folder is removed through a third spelling, after which the index must have forgotten
    // it: the look-up returns SUB as asked.
    ASSERT_EQ(ERROR_SUCCESS, Fs().RemoveDirectory(base + L"\\sub"));
    EXPECT_EQ(root + "/SUB", Mapped(base + L"\\SUB"));
}

// Only the letters a..z (and letters beyond ASCII) differ in case: the
// characters next to them in the code table ('@' '[' '`' '{') never match one
// another, in names short and long.
TEST(Files, NamesWithoutCaseFoldOnlyLetters) {
    const std::string root = nox_test::MakeTempFolder("casefold");
    const std::wstring base = FolderOfObjects(root, 3);
    for (const char* name : {"abcdefghijklmnopqrstuvwxyz.txt", "at`brace{z.txt", "q`{z.t", "MIXED@[zz.Dat"})
        Touch(root + "/" + name);
    struct Case {
        const wchar_t* asked;
        std::string found;  // empty: no entry, the name as asked
    };
    // '@' and '`' differ by 0x20, as do '[' and '{', which is also the distance between a capital
    // and its small letter. A comparison that ignored that bit for all characters would match
    // "AT@BRACE[Z.TXT" to "at`brace{z.txt"; the rows with an empty result rule this out.
    const Case cases[] = {
        {L"ABCDEFGHIJKLMNOPQRSTUVWXYZ.TXT", "abcdefghijklmnopqrstuvwxyz.txt"},
        {L"AT`BRACE{Z.TXT", "at`brace{z.txt"},
        {L"AT@BRACE[Z.TXT", ""},
        {L"Q`{Z.T", "q`{z.t"},
        {L"Q@[Z.T", ""},
        {L"mixed@[ZZ.dat", "MIXED@[zz.Dat"},
        {L"mixed`{ZZ.dat", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.asked));
        const std::string expected = root + "/" + (c.found.empty() ? ToUtf8(c.asked) : c.found);
        EXPECT_EQ(expected, Mapped(base + L"\\" + c.asked));
    }
}

// A name about to be made is looked for without case in its folder, and a
// folder written in another case is the one that exists.
TEST(Files, NewNamesGoWhereWindowsPutsThem) {
    const std::string root = nox_test::MakeTempFolder("placing");
    const std::wstring base = FolderOfObjects(root, 20);
    ASSERT_EQ(0, ::mkdir((root + "/Sub").c_str(), 0755));
    // The name is CAFÉ in UTF-8 with a capital É, so reaching it through "Café" needs case folding
    // beyond ASCII.
    ASSERT_EQ(0, ::mkdir((root + "/CAF\xc3\x89").c_str(), 0755));
    Touch(root + "/Sub/Old.Txt");
    Touch(root + "/Existing.Dat");
    struct Case {
        std::wstring path;
        DWORD rc;
        std::string made;
    };
    // The rows run in order and build on one another: N.TXT is refused because the row before it
    // made n.txt in the same folder, and the renames after the loop use fresh.tmp and dotted.tmp.
    const Case cases[] = {
        {base + L"\\fresh.tmp", ERROR_SUCCESS, root + "/fresh.tmp"},
        {base + L"\\EXISTING.DAT", ERROR_FILE_EXISTS, ""},
        {base + L"\\OBJ7.DAT", ERROR_FILE_EXISTS, ""},
        {base + L"\\SUB\\new.txt", ERROR_SUCCESS, root + "/Sub/new.txt"},
        {base + L"\\sub\\OLD.TXT", ERROR_FILE_EXISTS, ""},
        {base + L"\\.\\dotted.tmp", ERROR_SUCCESS, root + "/dotted.tmp"},
        {base + L"\\Sub\\\\twice.tmp", ERROR_SUCCESS, root + "/Sub/twice.tmp"},
        {base + L"\\Caf\u00e9\\n.txt", ERROR_SUCCESS, root + "/CAF\xc3\x89/n.txt"},
        {base + L"\\caf\u00c9\\N.TXT", ERROR_FILE_EXISTS, ""},
        {base + L"\\missing\\x.tmp", ERROR_PATH_NOT_FOUND, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.path));
        std::unique_ptr<IFile> f;
        EXPECT_EQ(c.rc, Fs().Open(c.path, OpenMode::ReadWrite(Disposition::CreateNew), &f));
        if (!c.made.empty()) {
            EXPECT_TRUE(HostExists(c.made));
        }
    }
    // A failed creation must not leave the missing parent folder behind.
    EXPECT_FALSE(HostExists(root + "/missing"));
    // Both ends of the rename are given in another case: the source resolves to fresh.tmp and the
    // target folder to Sub, while the new name keeps its given spelling.
    ASSERT_EQ(ERROR_SUCCESS, Fs().Rename(base + L"\\FRESH.TMP", base + L"\\SUB\\Moved.tmp", false));
    EXPECT_TRUE(HostExists(root + "/Sub/Moved.tmp"));
    EXPECT_FALSE(HostExists(root + "/fresh.tmp"));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, Fs().Rename(base + L"\\dotted.tmp", base + L"\\sub\\OLD.txt", false));
    EXPECT_EQ(root + "/Sub/Old.Txt", Mapped(base + L"\\SUB\\old.TXT"));
}

// The index keeps every name through many of the layer's own creations,
// renames and deletions in one folder, deletions in a scattered order
// included: each name left is found in another case, none deleted is.
TEST(Files, NamesWithoutCaseThroughManyChangesOfOneFolder) {
    const std::string root = nox_test::MakeTempFolder("casemany");
    constexpr int kCount = 2000;
    const std::wstring base = FolderOfObjects(root, kCount);
    for (int k = 0; k < kCount; ++k) {
        // 7 and 2000 share no factor, so i takes each value from 0 to 1999 exactly once, in the
        // scattered order 0, 7, 14 and so on, wrapping to 2 at k = 286. Multiples of three are
        // kept, which leaves 667 files.
        const int i = (k * 7) % kCount;
        if (i % 3 == 0) continue;
        ASSERT_EQ(ERROR_SUCCESS, Fs().Delete(base + Format(L"\\OBJ%d.DAT", i))) << i;
    }
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        const std::string kept = root + "/Obj" + std::to_string(i) + ".Dat";
        const std::string gone = root + "/OBJ" + std::to_string(i) + ".DAT";
        // A kept object is found under its real spelling, a deleted one comes back as asked. The
        // host is checked as well, so index and folder cannot be wrong in the same way unnoticed.
        EXPECT_EQ(i % 3 == 0 ? kept : gone, Mapped(base + Format(L"\\OBJ%d.DAT", i)));
        EXPECT_EQ(i % 3 == 0, HostExists(kept));
    }
}

// Walks one file through its life and checks the Windows code for each refusal. Callers can tell a
// missing file from a missing folder, and an existing file from an existing folder.
TEST(Files, OpenDispositionsAndErrorCodes) {
    const std::wstring base = W(nox_test::MakeTempFolder("open"));
    const std::wstring f = base + L"\\a.bin";
    std::unique_ptr<IFile> file;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Fs().Open(f, OpenMode::Read(), &file));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, Fs().Open(base + L"\\none\\a.bin", OpenMode::Read(), &file));
    ASSERT_EQ(ERROR_SUCCESS, Fs().Open(f, OpenMode::ReadWrite(Disposition::CreateNew), &file));
    // Writing past the end of an empty file extends it: offset 10 plus 5 bytes gives a size of 15.
    ASSERT_EQ(ERROR_SUCCESS, WriteAll(*file, 10, "hello", 5));
    uint64_t size = 0;
    ASSERT_EQ(ERROR_SUCCESS, file->GetSize(&size));
    EXPECT_EQ(15u, size);
    char buf[32];
    size_t got = 0;
    // From offset 12 just 3 of the 15 bytes are left. ReadAt reports the short count as success,
    // whereas ReadExact, asked for 4, turns the same situation into ERROR_HANDLE_EOF.
    ASSERT_EQ(ERROR_SUCCESS, file->ReadAt(12, buf, sizeof buf, &got));
    EXPECT_EQ(3u, got);
    EXPECT_EQ(ERROR_HANDLE_EOF, ReadExact(*file, 12, buf, 4));
    file.reset();
    std::unique_ptr<IFile> again;
    EXPECT_EQ(ERROR_FILE_EXISTS, Fs().Open(f, OpenMode::ReadWrite(Disposition::CreateNew), &again));
    // CreateAlways accepts the existing file but empties it, hence the size of 0 below.
    ASSERT_EQ(ERROR_SUCCESS, Fs().Open(f, OpenMode::ReadWrite(Disposition::CreateAlways), &again));
    ASSERT_EQ(ERROR_SUCCESS, again->GetSize(&size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(ERROR_ACCESS_DENIED, Fs().Open(base, OpenMode::Read(), &again));

    EXPECT_EQ(ERROR_SUCCESS, Fs().SetAttributes(f, FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(FILE_ATTRIBUTE_READONLY, GetFileAttributesW(f) & FILE_ATTRIBUTE_READONLY);
    // A read-only file cannot be deleted until the attribute is cleared, as on Windows. A plain
    // unlink on the host would go by the folder's permissions instead.
    EXPECT_EQ(ERROR_ACCESS_DENIED, Fs().Delete(f));
    EXPECT_EQ(ERROR_SUCCESS, Fs().SetAttributes(f, FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(ERROR_SUCCESS, Fs().Delete(f));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Fs().Delete(f));

    ASSERT_EQ(ERROR_SUCCESS, Fs().CreateDirectory(base + L"\\d"));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, Fs().CreateDirectory(base + L"\\d"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, Fs().CreateDirectory(base + L"\\x\\y"));
    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(base + L"\\d\\f", "1"));
    EXPECT_EQ(ERROR_DIR_NOT_EMPTY, Fs().RemoveDirectory(base + L"\\d"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(base + L"\\nothing"));
    // The Win32-style call reports its reason through the last error, which has to be read before
    // another call can replace it.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

// A share mode of 0 excludes other opens in both directions: nobody gets in while the exclusive
// one is held, and an exclusive open fails while a reader is there.
TEST(Files, ExclusiveOpenExcludesOthers) {
    const std::wstring f = W(nox_test::MakeTempFolder("share")) + L"\\lock.lck";
    OpenMode excl = OpenMode::ReadWrite(Disposition::CreateNew);
    excl.share = 0;
    std::unique_ptr<IFile> a, b;
    ASSERT_EQ(ERROR_SUCCESS, Fs().Open(f, excl, &a));
    // The second open comes from the same process, so the exclusion has to belong to the open
    // file. POSIX record locks, which belong to the process, would let it through; the child then
    // checks the same between processes.
    EXPECT_EQ(ERROR_SHARING_VIOLATION, Fs().Open(f, OpenMode::Read(), &b));
    pid_t child = nox_test::RunInChild([&] {
        std::unique_ptr<IFile> c;
        return Fs().Open(f, OpenMode::Read(), &c) == ERROR_SHARING_VIOLATION ? 0 : 1;
    });
    EXPECT_EQ(0, nox_test::WaitChild(child));
    a.reset();
    EXPECT_EQ(ERROR_SUCCESS, Fs().Open(f, OpenMode::Read(), &b));
    // The file exists by now, so CreateNew would fail for that reason and never reach the sharing
    // check.
    excl.disposition = Disposition::OpenExisting;
    EXPECT_EQ(ERROR_SHARING_VIOLATION, Fs().Open(f, excl, &a));
}

// A lock file held by an exclusive open and deleted by its holder before it
// closes it: an opener that raced with the delete never holds the deleted
// file while another holds the one that now carries the name.
TEST(Files, ExclusiveOpenNeverHoldsADeletedFile) {
    const std::wstring f = W(nox_test::MakeTempFolder("share")) + L"\\lock.lck";
    OpenMode excl = OpenMode::ReadWrite(Disposition::OpenAlways);
    excl.share = 0;
    // inside counts the threads that hold the lock at this moment, and most keeps the highest
    // count seen.
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            // Failed opens do not count, so each thread goes on trying until it has held the lock
            // 150 times, 900 holds in all.
            for (int held = 0; held < 150;) {
                std::unique_ptr<IFile> lock;
                if (Fs().Open(f, excl, &lock) != ERROR_SUCCESS) continue;
                ++held;
                const int now = ++inside;
                int seen = most.load();
                // Raises the maximum without a mutex. When another thread has changed it first,
                // the failed exchange loads the newer value into seen, and the loop ends once that
                // is at least as high.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Counted out before the delete: as soon as the name is gone, another thread may
                // rightly create and hold a new file while this one still has the old one open.
                --inside;
                EXPECT_EQ(ERROR_SUCCESS, Fs().Delete(f));
                lock.reset();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(1, most.load());
}

// Checks the no-replace rename in one process first, then as the means by which several processes
// claim a name.
TEST(Files, RenameWithoutReplaceNeverOverwrites) {
    const std::wstring base = W(nox_test::MakeTempFolder("rename"));
    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(base + L"\\a", "A"));
    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(base + L"\\b", "B"));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, Fs().Rename(base + L"\\a", base + L"\\b", false));
    std::string content;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(base + L"\\b", &content));
    EXPECT_EQ("B", content);
    // Flags of 0 make the Win32-style call refuse an existing target too, with the reason in the
    // last error. With the replace flag, b takes over the content of a.
    EXPECT_EQ(FALSE, MoveFileExW(base + L"\\a", base + L"\\b", 0));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_EQ(TRUE, MoveFileExW(base + L"\\a", base + L"\\b", MOVEFILE_REPLACE_EXISTING));
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(base + L"\\b", &content));
    EXPECT_EQ("A", content);

    // Many processes race to claim one name: exactly one wins.
    std::vector<pid_t> kids;
    for (int i = 0; i < 8; ++i) {
        kids.push_back(nox_test::RunInChild([&, i] {
            const std::wstring mine = base + L"\\claim" + std::to_wstring(i);
            // Exit code 2 marks a failed preparation and 1 a lost race, so neither is counted as a
            // win; 0 means the rename succeeded.
            if (WriteFileAtomic(mine, std::to_string(i))) return 2;
            return Fs().Rename(mine, base + L"\\claimed", false) == ERROR_SUCCESS ? 0 : 1;
        }));
    }
    int winners = 0;
    for (pid_t k : kids) winners += nox_test::WaitChild(k) == 0;
    EXPECT_EQ(1, winners);
}

// A reader that opens the file at any moment during a rewrite must get one complete version, old
// or new.
TEST(Files, AtomicRewriteIsNeverSeenTorn) {
    const std::wstring base = W(nox_test::MakeTempFolder("atomic"));
    const std::wstring f = base + L"\\db.xml";
    // The two versions differ in letter and in length, so a mixture, a cut-off copy or an empty
    // file equals neither of them.
    const std::string a(256 * 1024, 'a'), b(300 * 1024, 'b');
    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(f, a));
    pid_t writer = nox_test::RunInChild([&] {
        for (int i = 0; i < 60; ++i)
            if (WriteFileAtomic(f, i % 2 ? a : b)) return 1;
        return 0;
    });
    int torn = 0, reads = 0;
    for (;;) {
        std::string content;
        if (ReadWholeFile(f, &content) == ERROR_SUCCESS) {
            ++reads;
            if (content != a && content != b) ++torn;
        }
        int status;
        // WNOHANG lets the reader look for the writer's end without waiting for it, so the reads
        // go on for as long as the writer runs. The call that finds it ended also collects its
        // status.
        if (::waitpid(writer, &status, WNOHANG) == writer) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            break;
        }
    }
    EXPECT_EQ(0, torn) << "of " << reads << " reads";
    std::vector<DirEntry> entries;
    ASSERT_EQ(ERROR_SUCCESS, Fs().List(base, &entries));
    ASSERT_EQ(1u, entries.size());  // no temporary file left behind
    EXPECT_EQ(L"db.xml", entries[0].name);
    EXPECT_EQ(a.size(), entries[0].info.size);  // the last write (i = 59) was a
}

// A mode passed explicitly has to be the one on the host. The mask 0777 removes the file type bits
// that stat reports in the same field.
TEST(Files, PermissionsOfNewFilesAndFolders) {
    const std::wstring base = W(nox_test::MakeTempFolder("perm"));
    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(base + L"\\secret", "k", 0600));
    ASSERT_EQ(ERROR_SUCCESS, Fs().CreateDirectory(base + L"\\private", 0700));
    struct stat st;
    std::string host;
    ASSERT_EQ(ERROR_SUCCESS, MapPath(base + L"\\secret", &host));
    ASSERT_EQ(0, ::stat(host.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(ERROR_SUCCESS, MapPath(base + L"\\private", &host));
    ASSERT_EQ(0, ::stat(host.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

// What a destination folder that others can write may hold in place of a
// stored file: each is refused at once (no open waits on a FIFO), nothing is
// created, emptied or written through a link, and the file a link names keeps
// its bytes.
TEST(Files, LinksAndSpecialFilesWhereAFileIsExpected) {
    ::alarm(60);  // an open that waits on a FIFO ends the program instead of hanging the run
    const std::string root = nox_test::MakeTempFolder("hostile");
    const std::string victim = nox_test::MakeTempFolder("victim") + "/passwd";
    const std::string content = "root:x:0:0\n";
    { std::ofstream(victim) << content; }
    // Points at a name beside the test's folder that does not exist. A create that followed the
    // link would bring it into being, which the lstat checks further down would notice.
    const std::string dangling = root + "/../victim-missing";
    ASSERT_EQ(0, ::symlink(victim.c_str(), (root + "/link").c_str()));
    ASSERT_EQ(0, ::symlink(dangling.c_str(), (root + "/dangling").c_str()));
    ASSERT_EQ(0, ::mkfifo((root + "/fifo").c_str(), 0600));
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = root + "/sock";
    // strcpy checks no length, so the path has to fit with its terminating null before it is
    // copied. The bind then leaves a socket entry in the folder.
    ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, ::symlink("/dev/null", (root + "/devlink").c_str()));

    struct Mode {
        const char* name;
        OpenMode mode;
    };
    // All of these may meet an existing entry, and each must refuse it. CreateNew is tested apart
    // from them because the mere presence of the name already decides its answer,
    // ERROR_FILE_EXISTS.
    const Mode modes[] = {
        {"read", OpenMode::Read()},
        {"write existing", OpenMode::ReadWrite(Disposition::OpenExisting)},
        {"create always", OpenMode::ReadWrite(Disposition::CreateAlways)},
        {"open always", OpenMode::ReadWrite(Disposition::OpenAlways)},
        {"truncate", OpenMode::ReadWrite(Disposition::TruncateExisting)},
    };
    for (const char* name : {"link", "dangling", "fifo", "sock", "devlink"}) {
        for (const auto& m : modes) {
            SCOPED_TRACE(std::string(name) + ", " + m.name);
            std::unique_ptr<IFile> f;
            const DWORD rc = Fs().Open(W(root + "/" + name), m.mode, &f);
            // A dangling link that may not be created through reads as a link all the same.
            EXPECT_EQ(ERROR_CANT_ACCESS_FILE, rc);
            // A refused open must not hand out a file object.
            EXPECT_EQ(nullptr, f);
        }
        std::unique_ptr<IFile> f;
        EXPECT_EQ(ERROR_FILE_EXISTS, Fs().Open(W(root + "/" + name), OpenMode::ReadWrite(Disposition::CreateNew), &f))
            << name;
    }
    std::string after;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(W(victim), &after)) << "a plain path still opens";
    EXPECT_EQ(content, after);
    struct stat st;
    EXPECT_NE(0, ::lstat(dangling.c_str(), &st)) << "nothing was created through the dangling link";
    ::close(sock);

    // What the host path of a source disk may be: a link, a device.
    OpenMode host = OpenMode::Read();
    // The two permissions are separate. followLinks alone opens a link to a regular file but still
    // refuses one that leads to /dev/null, and adding allowDevices admits that too. A FIFO stays
    // refused with both.
    host.followLinks = true;
    std::unique_ptr<IFile> f;
    EXPECT_EQ(ERROR_SUCCESS, Fs().Open(W(root + "/link"), host, &f));
    EXPECT_EQ(ERROR_CANT_ACCESS_FILE, Fs().Open(W(root + "/devlink"), host, &f));
    host.allowDevices = true;
    EXPECT_EQ(ERROR_SUCCESS, Fs().Open(W(root + "/devlink"), host, &f));
    EXPECT_EQ(ERROR_CANT_ACCESS_FILE, Fs().Open(W(root + "/fifo"), host, &f)) << "a FIFO never";
    // Following links holds for reading and does not extend to CreateAlways, which would empty the
    // file that the link names.
    OpenMode hostWrite = OpenMode::ReadWrite(Disposition::CreateAlways);
    hostWrite.followLinks = true;
    EXPECT_EQ(ERROR_CANT_ACCESS_FILE, Fs().Open(W(root + "/link"), hostWrite, &f)) << "never truncated through a link";
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(W(victim), &after));
    EXPECT_EQ(content, after);

    // What the folder listing and GetInfo tell of them.
    FileInfo fi;
    ASSERT_EQ(ERROR_SUCCESS, Fs().GetInfo(W(root + "/link"), &fi));
    EXPECT_EQ(FILE_ATTRIBUTE_REPARSE_POINT, fi.attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    // The attributes describe the link itself, but the size is that of the file it names, here 11
    // bytes.
    EXPECT_EQ(content.size(), fi.size);
    ASSERT_EQ(ERROR_SUCCESS, Fs().GetInfo(W(root + "/fifo"), &fi));
    // Masking with both bits shows that the FIFO is marked as a device and not also as a link.
    EXPECT_EQ(FILE_ATTRIBUTE_DEVICE, fi.attributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT));
    ASSERT_EQ(ERROR_SUCCESS, Fs().GetInfo(W(victim), &fi));
    EXPECT_EQ(0u, fi.attributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT));
    // A folder of that name is not made through the link either.
    EXPECT_EQ(ERROR_ALREADY_EXISTS, Fs().CreateDirectory(W(root + "/dangling")));
    EXPECT_NE(0, ::lstat(dangling.c_str(), &st));
    ::alarm(0);
}

// Without an explicit mode, new files are 0600 and folders 0700. The process-wide switch widens
// them to 0640 and 0750, and everything that creates must follow it.
TEST(Files, NewFilesAndFoldersAreTheOwnersUnlessWidenedForTheGroup) {
    const std::wstring base = W(nox_test::MakeTempFolder("defperm"));
    // Returns 0 when the path cannot be mapped or read; no expected mode is 0, so such a failure
    // cannot pass as a match.
    const auto modeOf = [](const std::wstring& path) {
        std::string host;
        struct stat st {};
        if (MapPath(path, &host) != ERROR_SUCCESS || ::stat(host.c_str(), &st) != 0) return 0u;
        return static_cast<unsigned>(st.st_mode & 0777);
    };
    // Sets a known umask, since the one inherited from the caller could change the results. 022
    // takes away group and world writing only, so 0640 and 0750 pass through it unchanged.
    const mode_t oldMask = ::umask(022);
    for (const bool group : {false, true}) {
        SetNewFilesGroupReadable(group);
        const std::wstring tag = group ? L"g" : L"o";
        std::unique_ptr<IFile> f;
        ASSERT_EQ(ERROR_SUCCESS, Fs().Open(base + L"\\file" + tag, OpenMode::ReadWrite(Disposition::CreateNew), &f));
        ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(base + L"\\whole" + tag, "x"));
        ASSERT_EQ(ERROR_SUCCESS, Fs().CreateDirectory(base + L"\\dir" + tag));
        ASSERT_EQ(ERROR_SUCCESS, CreateDirectoryTree(base + L"\\tree" + tag + L"\\sub"));
        const unsigned file = group ? 0640u : 0600u, folder = group ? 0750u : 0700u;
        EXPECT_EQ(file, modeOf(base + L"\\file" + tag));
        EXPECT_EQ(file, modeOf(base + L"\\whole" + tag));
        EXPECT_EQ(folder, modeOf(base + L"\\dir" + tag));
        // The folder made on the way to "sub" must get the same mode as the last one.
        EXPECT_EQ(folder, modeOf(base + L"\\tree" + tag));
        EXPECT_EQ(folder, modeOf(base + L"\\tree" + tag + L"\\sub"));
    }
    // The switch outlives the test, so it is put back for whatever runs next in this process.
    SetNewFilesGroupReadable(false);
    ::umask(oldMask);
}

// These helpers work on text alone. IsSingleComponent accepts one plain name, with no separator,
// drive or dot folder; IsContainedRelativePath accepts a path that stays below the folder it is
// joined to.
TEST(Files, PathHelpers) {
    EXPECT_EQ(L"C:\\a\\b", JoinPath(L"C:\\a", L"b"));
    EXPECT_EQ(L"C:\\a\\b", JoinPath(L"C:\\a\\", L"b"));
    EXPECT_EQ(L"C:\\a", ParentPath(L"C:\\a\\b.txt"));
    EXPECT_EQ(L"b.txt", FileNamePart(L"C:\\a\\b.txt"));
    for (const wchar_t* bad : {L"", L".", L"..", L"a\\b", L"a/b", L"c:x"})
        EXPECT_FALSE(IsSingleComponent(bad)) << ToUtf8(bad);
    EXPECT_TRUE(IsSingleComponent(L"S0000000001.idx"));
    // "a\.." is refused even though it climbs no higher than its start, because it names the base
    // folder itself and nothing within it.
    for (const wchar_t* bad : {L"\\abs", L"/abs", L"C:\\x", L"..\\x", L"a\\..\\..\\x", L"a\\.."})
        EXPECT_FALSE(IsContainedRelativePath(bad)) << ToUtf8(bad);
    EXPECT_TRUE(IsContainedRelativePath(L"base\\S0000000001"));
    // Two dots inside a longer name are ordinary characters; just a component that is exactly ".."
    // climbs.
    EXPECT_TRUE(IsContainedRelativePath(L"a..b\\c"));
}

// The locked append that the tools' logs share: processes appending records
// of different lengths to one file at once, each record lands once and
// whole, and the start mark once, at the very beginning.
TEST(Files, LockedAppendsOfSeveralProcessesKeepEveryRecordWhole) {
    const std::string folder = nox_test::MakeTempFolder("append");
    const std::wstring path = plat::FromUtf8(folder + "/shared.log");
    const int perProcess = nox_test::LongTests() ? 4000 : 600;
    // The length is given because the mark is a sequence of bytes. 0xFF and 0xFE do not occur in
    // the ASCII records, so a search for the mark cannot hit one of them by chance.
    const std::string mark("\xFF\xFE", 2);
    std::vector<pid_t> children;
    for (int p = 0; p < 3; ++p) {
        children.push_back(nox_test::RunInChild([&, p] {
            for (int i = 0; i < perProcess; ++i) {
                // Lengths that cross the page size now and then.
                const std::string record =
                    "<" + std::to_string(p) + ":" + std::to_string(i) + ":" +
                    std::string(static_cast<size_t>((i * 37 + p * 11) % 5000), static_cast<char>('a' + p)) + ">\n";
                // Each append passes the mark, whichever process comes first, so none of them
                // needs to know whether the file has been started.
                if (plat::AppendLocked(path, record, mark) != ERROR_SUCCESS) return 1;
            }
            return 0;
        }));
    }
    for (pid_t c : children) ASSERT_EQ(nox_test::WaitChild(c), 0);
    const std::string text = nox_test::ReadHostFile(folder + "/shared.log");
    ASSERT_EQ(0u, text.find(mark));
    // A second mark would mean that two processes both took the file for new.
    EXPECT_EQ(std::string::npos, text.find(mark, 1));
    std::set<std::string> seen;
    size_t at = mark.size();
    while (at < text.size()) {
        // The body of a record is one repeated letter, so a line feed can only be its end. If two
        // records had been written into each other, the checks of brackets, body or number would
        // fail.
        const size_t end = text.find('\n', at);
        ASSERT_NE(std::string::npos, end);
        const std::string record = text.substr(at, end - at);
        ASSERT_GE(record.size(), 5u);
        ASSERT_EQ('<', record.front()) << record.substr(0, 40);
        ASSERT_EQ('>', record.back()) << record.substr(0, 40);
        // The process number is a single digit, so the record's own number starts at index 3. In
        // "<1:200:bb...>" the search from there finds the second colon at index 6.
        const int p = record[1] - '0';
        const size_t colon = record.find(':', 3);
        const int i = std::stoi(record.substr(3, colon - 3));
        // Works out the body again from the two numbers: p = 1 and i = 200 give (7400 + 11) % 5000
        // = 2411 times 'b'. The whole record is then 2419 characters long, and 2419 - 6 - 2 = 2411
        // is the length cut out of it.
        const std::string body(static_cast<size_t>((i * 37 + p * 11) % 5000), static_cast<char>('a' + p));
        EXPECT_EQ(body, record.substr(colon + 1, record.size() - colon - 2)) << record.substr(0, 40);
        // The key is the part before the second colon, such as "<1:200", so a record that landed
        // twice fails to insert.
        EXPECT_TRUE(seen.insert(record.substr(0, colon)).second) << record.substr(0, 40);
        at = end + 1;
    }
    // Together with the check for duplicates, the full count shows that no record was lost: 3 *
    // 600 = 1800 in a normal run.
    EXPECT_EQ(seen.size(), static_cast<size_t>(3 * perProcess));
}
