// The cloud drive of a session: path fixing, file objects and the open-file
// table, finds and statistics, shared instances of an account, the start-up
// sync, concurrent writers, a model of random operations through the
// file-share plug-in (checked again in a new process) and crashes while
// directories wait in the cache.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "CloudFileTest.h"
#include "DeleteManager/DeleteManager.h"
#include "DeleteManager/FileDeleteData.h"
#include "DirectoryImage.h"
#include "Drive/DriveManagement.h"
#include "Files/FileManager.h"
#include "InitDocumentForTests.h"
#include "MetadataFormat/INodeMetadataFormat.h"

using namespace std::string_literals;

namespace {


// What a folder of the model holds: name -> (type, size).
using Listing = std::map<std::wstring, std::pair<uint32_t, uint64_t>>;

}  // namespace

// Opens a cloud drive for each test over the base class's test store and checks its results by
// return code, listing and stored object. The fixture holds one counted reference on m_instances
// and one open of m_drive, and both work on the session data in m_context. The drive is released
// before the instances. A test that ends either of them itself leaves the members in a state
// CloseDrive can finish from.
class DriveTest : public CloudFileTest {
public:
    void SetUp() override {
        CloudFileTest::SetUp();
        // Comes before OpenDrive because the session works with the address of m_switch, not a
        // copy of its value. A test can therefore change the switch while the drive is open and
        // see the effect on its next call.
        UseSessionOf(&m_switch);
        OpenDrive();
    }
    // The fixture's drive on new instances of a new object of the account.
    void OpenDrive() {
        // A plain pointer, because the instances are counted: GetInstanceWithObject takes a
        // reference and ReleaseInstance gives it back. The fixture has no delete for it.
        m_instances = new CCloudFileSystemMgmtInstancesMgr(CGLLog::Instance());
        ASSERT_EQ(0, m_instances->GetInstanceWithObject(NewObject()));
        // Has to be set again for each new set of instances, since the context otherwise still
        // names the object of the previous set. It also has to be done before Open, which is
        // handed the whole context.
        m_context.cloudObject = m_instances->GetCloudObject();
        m_drive = std::make_unique<CDriveManagement>();
        ASSERT_EQ(0, m_drive->Open(L"token", nullptr, m_instances, &m_context));
    }
    // In a child process: a drive opened as a new process opens it, on new
    // instances and a copy of the session's context: 0 or the open's code.
    int OpenAgain(CDriveManagement* drive, CCloudFileSystemMgmtInstancesMgr** instances, CloudSessionContext* context) {
        *instances = new CCloudFileSystemMgmtInstancesMgr(CGLLog::Instance());
        (*instances)->GetInstanceWithObject(NewObject());
        *context = m_context;
        // The copied context still names the cloud object the parent process used, so it is
        // replaced by the child's own object before the open.
        context->cloudObject = (*instances)->GetCloudObject();
        return drive->Open(L"token", nullptr, *instances, context);
    }
    // The drive goes first, while the base class's store and error cache are still there to take
    // what the closing drive writes. A test that has already closed its drive can still come here,
    // because CloseDrive skips what is null.
    void TearDown() override {
        CloseDrive();
        CloudFileTest::TearDown();
    }
    // Virtual so that a derived fixture can run the same SetUp and helpers against another kind of
    // storage. The check inside is an EXPECT, because a fatal gtest assertion cannot be used in a
    // function that returns a value.
    virtual std::unique_ptr<CCloudObject> NewObject() {
        auto object = std::make_unique<CCloudObject>();
        EXPECT_EQ(0, object->InitWithDocument(kVendorAmazonS3, L"<doc/>"));
        return object;
    }
    // Can be called more than once, and tests call it in mid-run to push cached directories to the
    // store. Release ends the open before the drive object is destroyed, and the reference on the
    // instances is dropped last because the drive works through them.
    void CloseDrive() {
        if (m_drive) {
            m_drive->Release();
            m_drive.reset();
        }
        if (m_instances) m_instances->ReleaseInstance();
        m_instances = nullptr;
    }
    // Opens the path's file in the file system the drive gives for it: 0 or the first failing code.
    int Open(CDriveManagement& drive, const std::wstring& path, uint32_t mode, uint32_t disposition,
             CCloudFileSystemMgmt** instance, uint32_t* id, CloudFileParams* params) {
        std::wstring fixed;
        int r = drive.GetFileSystemMgmtForPath(path, &fixed, instance);
        // The instance is chosen by the path's top folder, so the fixed path and the instance
        // returned with it belong together. The caller also needs the instance afterwards, as the
        // file id is used through it.
        return r != 0 ? r : (*instance)->CreateFile(fixed, 1, mode, disposition, id, params);
    }
    // Writes from the start of the file and does not cut an existing one. Writing "ab" over
    // "hello" leaves "abllo", and empty bytes only open and close the file. The models further
    // down follow the same rule.
    int Create(CDriveManagement& drive, const std::wstring& path, const std::string& bytes, uint32_t mode = 2) {
        CCloudFileSystemMgmt* instance = nullptr;
        CloudFileParams params = MakeParams(4096);
        uint32_t id = 0;
        int r = Open(drive, path, mode, 4, &instance, &id, &params);
        if (r != 0) return r;
        uint64_t done = 0;
        std::list<std::wstring> names;
        if (!bytes.empty()) {
            r = instance->WriteFile(id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &done, &names,
                                    nullptr);
            if (r != 0) return r;
        }
        return instance->CloseFile(id);
    }
    int Read(CDriveManagement& drive, const std::wstring& path, std::string* bytes) {
        CCloudFileSystemMgmt* instance = nullptr;
        CloudFileParams params = MakeParams(0);
        uint32_t id = 0;
        int r = Open(drive, path, kAccessRead, 1, &instance, &id, &params);
        if (r != 0) return r;
        // The open has filled in FileSize, which gives the size of the buffer. Starting from zero
        // bytes means that anything a read did not deliver shows up as a difference when the
        // caller compares contents.
        bytes->assign(params.FileSize, '\0');
        uint64_t done = 0;
        // An empty file has nothing to read, so it goes straight to the close.
        if (!bytes->empty())
            r = instance->ReadFile(id, reinterpret_cast<uint8_t*>(bytes->data()), bytes->size(), &done, nullptr);
        if (r != 0) return r;
        return instance->CloseFile(id);
    }
    int Delete(CDriveManagement& drive, const std::wstring& path) {
        std::wstring fixed;
        CCloudFileSystemMgmt* instance = nullptr;
        int r = drive.GetFileSystemMgmtForPath(path, &fixed, &instance);
        return r != 0 ? r : instance->DeleteFile(fixed);
    }
    // Every entry a find lists for the pattern path; the find's first result in *first.
    Listing List(CDriveManagement& drive, const std::wstring& pattern, int* first = nullptr) {
        Listing out;
        GUID handle;
        CloudFindData found;
        int r = drive.FindFirstFile(pattern, &handle, &found);
        if (first) *first = r;
        // A find that fails at its first step gave no handle, so there is nothing to close. The
        // empty listing alone does not say why: 17 is a folder without a match and 7 a folder that
        // is gone, which is why some callers ask for the code.
        if (r != 0) return out;
        do {
            // Keyed by the exact spelling the drive reports, so a test also notices when a name
            // comes back in other letter case. The pair holds 0 for a folder or 1 for a file, then
            // the size.
            out[found.name] = {found.EntryType, found.FileSize};
        } while (drive.FindNextFile(handle, &found) == 0);
        EXPECT_EQ(0, drive.FindCloseFile(handle));
        return out;
    }

    // Read through its address by the session. With 0 a recursive remove offers its files to the
    // delete queue; with 1 it deletes them at once.
    uint8_t m_switch = 0;
    // One reference belongs to the fixture. A test that takes another with
    // GetInstanceWithObject(nullptr) has to give that one back itself, as CloseDrive releases just
    // one.
    CCloudFileSystemMgmtInstancesMgr* m_instances = nullptr;
    std::unique_ptr<CDriveManagement> m_drive;
};

TEST_F(DriveTest, PathsAreFixedAndCheckedLikeTheDriveSays) {
    CDriveManagement& d = *m_drive;
    std::wstring fixed;
    // A relative path needs a current directory to stand on, and a fresh drive has none.
    EXPECT_EQ(21, d.FixCompletePath(L"a\\b", &fixed));
    std::wstring current;
    EXPECT_EQ(21, d.GetCurrentDirectory(&current));  // none set yet
    struct Case {
        const wchar_t* path;
        int result;
        const wchar_t* fixed;
    };
    // The output is compared for refused paths too, so it has to be filled even when the result is
    // 26. Each part is trimmed by itself: " Backups " and " 2024 " become "Backups\2024". A part
    // of spaces only trims to nothing and leaves two backslashes in a row, which makes the path
    // invalid. The parts "." and ".." are kept as ordinary names and not resolved.
    const Case absolute[] = {
        {L"\\\\", 26, L"ZQ_ROOT_\\"},
        {L"\\\\Backups", 0, L"ZQ_ROOT_Backups"},
        {L"\\\\ Backups \\ 2024 ", 0, L"ZQ_ROOT_Backups\\2024"},
        {L"\\\\Backups\\   \\x", 26, L"ZQ_ROOT_Backups\\\\x"},
        {L"\\\\Backups\\", 26, L"ZQ_ROOT_Backups\\\\"},
        {L"\\\\Back*ups", 26, L"ZQ_ROOT_Back*ups"},
        {L"\\\\a:b", 26, L"ZQ_ROOT_a:b"},
        {L"\\\\a/b", 26, L"ZQ_ROOT_a/b"},
        {L"\\\\a\"b", 26, L"ZQ_ROOT_a\"b"},
        {L"\\\\.\\..", 0, L"ZQ_ROOT_.\\.."},
    };
    for (const Case& c : absolute) {
        EXPECT_EQ(c.result, d.FixCompletePath(c.path, &fixed)) << plat::ToUtf8(c.path);
        EXPECT_EQ(std::wstring(c.fixed), fixed) << plat::ToUtf8(c.path);
    }
    EXPECT_EQ(0, d.SetCurrentDirectory(L"\\\\Backups"));
    // A refused path must not disturb the current directory, which the next two lines read back
    // unchanged.
    EXPECT_EQ(26, d.SetCurrentDirectory(L"\\\\Ba*"));
    EXPECT_EQ(0, d.GetCurrentDirectory(&current));
    EXPECT_EQ(L"\\\\Backups", current);
    // A relative path is appended even if it repeats the folder's name, so "Backups\a" under
    // "\\Backups" gives Backups twice.
    EXPECT_EQ(0, d.FixCompletePath(L"Backups\\a", &fixed));
    EXPECT_EQ(L"ZQ_ROOT_Backups\\Backups\\a", fixed);
    EXPECT_EQ(26, d.FixCompletePath(L"a\\\\b", &fixed));
    // A relative directory is joined to the current one instead of replacing it, so "2024" after
    // "\\Backups" becomes "\\Backups\2024".
    EXPECT_EQ(0, d.SetCurrentDirectory(L"2024"));
    EXPECT_EQ(0, d.GetCurrentDirectory(&current));
    EXPECT_EQ(L"\\\\Backups\\2024", current);

    EXPECT_EQ(L"", CDriveManagement::Trim(L" \t "));
    EXPECT_EQ(L"a b", CDriveManagement::Trim(L"\ta b "));
    EXPECT_EQ(26, CDriveManagement::ValidatePath(L""));
    EXPECT_EQ(0, CDriveManagement::ValidatePath(L"ZQ_ROOT_a\\b"));
    // The root test looks at the shape of the path: two leading backslashes and no further one.
    // "\\Back*" is therefore a find among the top folders, while "\\Back\*" is a find inside one.
    EXPECT_TRUE(CDriveManagement::IsRootDirectory(L"\\\\*"));
    EXPECT_TRUE(CDriveManagement::IsRootDirectory(L"\\\\Back*"));
    EXPECT_FALSE(CDriveManagement::IsRootDirectory(L"\\\\Back\\*"));
    EXPECT_FALSE(CDriveManagement::IsRootDirectory(L"Back"));
    EXPECT_EQ(L"ZQ_ROOT_A", CDriveManagement::GetTopFolderName(L"ZQ_ROOT_A\\b\\c"));
    EXPECT_EQ(L"ZQ_ROOT_A", CDriveManagement::GetTopFolderName(L"ZQ_ROOT_A"));
    std::wstring folder, pattern;
    // The pattern is trimmed when it is cut off a folder. A pattern without a folder is passed on
    // as it stands, with its leading space, and a root pattern keeps its two backslashes so that
    // it can still be recognised as one.
    CDriveManagement::SplitFindPath(L"\\\\A\\b\\ *.txt ", &folder, &pattern);
    EXPECT_EQ(L"\\\\A\\b", folder);
    EXPECT_EQ(L"*.txt", pattern);
    CDriveManagement::SplitFindPath(L" *.dat", &folder, &pattern);
    EXPECT_EQ(L"", folder);
    EXPECT_EQ(L" *.dat", pattern);
    CDriveManagement::SplitFindPath(L"\\\\*", &folder, &pattern);
    EXPECT_EQ(L"", folder);
    EXPECT_EQ(L"\\\\*", pattern);
    // Holds exactly when the use count is 1, which is the single Open made by SetUp. The path
    // calls above must not have changed it.
    EXPECT_EQ(410, m_drive->GetUseCount() == 1 ? 410 : 0);
}

TEST_F(DriveTest, FilesAreCreatedWrittenListedAndDeleted) {
    CDriveManagement& d = *m_drive;
    EXPECT_EQ(0, d.CreateDirectory(L"\\\\A"));
    EXPECT_EQ(0, d.CreateDirectory(L"\\\\A"));  // back from the cache of closed directories
    EXPECT_EQ(0, d.CreateDirectory(L"\\\\A\\Sub"));
    // The parent has to exist already: a file in an unknown folder gives 8, and the folder is not
    // made on the way.
    EXPECT_EQ(8, Create(d, L"\\\\A\\none\\f", "x"));
    EXPECT_EQ(0, Create(d, L"\\\\A\\Sub\\f.txt", "hello"));
    // Create of an existing file opens it for writing and keeps it.
    EXPECT_EQ(0, Create(d, L"\\\\A\\sub\\F.TXT", ""));
    std::string bytes;
    EXPECT_EQ(0, Read(d, L"\\\\A\\SUB\\f.txt", &bytes));
    EXPECT_EQ("hello", bytes);
    EXPECT_EQ(202, Read(d, L"\\\\A\\Sub\\missing", &bytes));
    // The file was opened again above as "F.TXT" in "sub", yet the listing shows the first
    // spelling and the five bytes of "hello". Later opens do not rename an entry.
    EXPECT_EQ((Listing{{L"f.txt", {1, 5}}}), List(d, L"\\\\A\\Sub\\*"));

    // Handles: read mode refuses writes; an open path refuses deletes; unknown ids give 3.
    std::wstring fixed;
    CCloudFileSystemMgmt* instance = nullptr;
    ASSERT_EQ(0, d.GetFileSystemMgmtForPath(L"\\\\A\\Sub\\f.txt", &fixed, &instance));
    EXPECT_EQ(L"ZQ_ROOT_A\\Sub\\f.txt", fixed);
    CloudFileParams params = MakeParams(0);
    uint32_t id = 0, id2 = 0;
    ASSERT_EQ(0, instance->CreateFile(fixed, 1, kAccessRead, 1, &id, &params));
    CCloudFileSystemMgmt* routed = nullptr;
    // Ids are known across all instances of the account, so a caller holding just an id can find
    // the instance that opened it. The entry goes with the open, as the same lookup after the
    // close gives 3.
    EXPECT_EQ(0, m_instances->GetInstanceByHandle(id, &routed));
    EXPECT_EQ(instance, routed);
    uint64_t done = 0;
    std::list<std::wstring> names;
    // The file has five bytes, so offsets 0 to 4 are accepted and 5, the position just behind the
    // last byte, is refused.
    EXPECT_EQ(131, instance->SetFilePointer(id, 5, 0));
    EXPECT_EQ(0, instance->SetFilePointer(id, 4, 0));
    EXPECT_EQ(0, instance->SetFilePointer(id, 3, 7));
    CloudFileParams create = MakeParams(0);
    // While the path is open for reading, a second open for writing gives 413 and a delete gives
    // 14. Both refusals have to leave the first open intact, because its CloseFile below must
    // still succeed.
    EXPECT_EQ(413, instance->CreateFile(fixed, 1, kAccessCreate, 4, &id2, &create));
    EXPECT_EQ(14, Delete(d, L"\\\\A\\Sub\\f.txt"));
    EXPECT_EQ(0, instance->CloseFile(id));
    EXPECT_EQ(3, instance->CloseFile(id));
    EXPECT_EQ(3, m_instances->GetInstanceByHandle(id, &routed));
    // A write in read mode is refused and ends the open.
    ASSERT_EQ(0, instance->CreateFile(fixed, 1, kAccessRead, 1, &id, &params));
    EXPECT_EQ(6, instance->WriteFile(id, reinterpret_cast<const uint8_t*>("x"), 1, &done, &names, nullptr));
    EXPECT_EQ(3, instance->SetFilePointer(id, 0, 0));
    EXPECT_EQ(3, m_instances->GetInstanceByHandle(id, &routed));

    // Succeeds only because the refused write gave up its open. If the path were still held, this
    // would give 14 as above.
    EXPECT_EQ(0, Delete(d, L"\\\\A\\sub\\F.txt"));
    EXPECT_EQ(202, Delete(d, L"\\\\A\\Sub\\f.txt"));
    EXPECT_FALSE(tc::GetObjectBytes(L"ZQ_ROOT_A\\Sub\\f.txt.meta", &bytes));
    int first = 0;
    List(d, L"\\\\A\\Sub\\*", &first);
    // The folder still exists but is empty, and a find in it reports 17 instead of success with no
    // entries.
    EXPECT_EQ(17, first);
    // A file whose objects are already gone (416) still loses its entry.
    EXPECT_EQ(0, Create(d, L"\\\\A\\gone", "abc"));
    // Takes the file's objects away behind the drive's back, by name prefix so that both the
    // metadata and the data objects go. The directory entry stays and is what the delete has to
    // clear.
    for (auto& name : tc::ObjectNames()) {
        if (name.find(L"ZQ_ROOT_A\\gone") == 0) m_context.cloudObject->GetPlugin()->DeleteCachedObjectByName(name);
    }
    EXPECT_EQ(0, Delete(d, L"\\\\A\\gone"));
    EXPECT_EQ(1u, List(d, L"\\\\A\\*").size());
    // The last argument chooses a recursive delete. With 0 a folder that still holds something is
    // refused with 23, so Sub has to go before A could be removed that way.
    EXPECT_EQ(23, d.DeleteDirectory(L"\\\\A", 0));
    EXPECT_EQ(0, d.DeleteDirectory(L"\\\\A\\Sub", 0));
    EXPECT_EQ(0, d.DeleteDirectory(L"\\\\A", 1));
}

TEST_F(DriveTest, FindsMatchOneTableOfPatterns) {
    CDriveManagement& d = *m_drive;
    ASSERT_EQ(0, d.CreateDirectory(L"\\\\F"));
    ASSERT_EQ(0, d.CreateDirectory(L"\\\\Other"));
    ASSERT_EQ(0, d.CreateDirectory(L"\\\\F\\dir"));
    // Seven files of two bytes each, which together with "dir" make the eight entries counted
    // below. The names hold characters that mean something in a regular expression and endings
    // that differ in letter case.
    for (const wchar_t* name : {L"report.txt", L"a+b(1)", L"ab(1)", L"abc", L"abcd", L"x.TXT", L"n.txt.bak"})
        ASSERT_EQ(0, Create(d, std::wstring(L"\\\\F\\") + name, "12"));
    struct Case {
        const wchar_t* pattern;
        std::set<std::wstring> names;
    };
    const Case cases[] = {
        {L"\\\\F\\*.TXT", {L"report.txt", L"x.TXT"}},
        {L"\\\\F\\a+b(1)", {L"a+b(1)"}},
        {L"\\\\F\\???", {L"abc", L"dir"}},
        {L"\\\\F\\*", {L"report.txt", L"a+b(1)", L"ab(1)", L"abc", L"abcd", L"x.TXT", L"n.txt.bak", L"dir"}},
        {L"\\\\F\\a*(1)", {L"a+b(1)", L"ab(1)"}},
        {L"\\\\F\\*.t?t", {L"report.txt", L"x.TXT"}},
        {L"\\\\F\\nothing*", {}},
    };
    for (const Case& c : cases) {
        std::set<std::wstring> got;
        for (auto& [name, value] : List(d, c.pattern)) got.insert(name);
        EXPECT_EQ(c.names, got) << plat::ToUtf8(c.pattern);
    }
    // A pattern path that ends with a backslash is completed with "*" before the drive.
    EXPECT_EQ(8u, List(d, L"\\\\F\\"s + L"*").size());
    // Relative finds use the current directory.
    ASSERT_EQ(0, d.SetCurrentDirectory(L"\\\\F"));
    EXPECT_EQ(1u, List(d, L"*.bak").size());
    // A long name of wildcards is matched directly, without blowing up.
    const std::wstring longName(1000, L'a');
    ASSERT_EQ(0, Create(d, L"\\\\F\\" + longName, ""));
    std::wstring stars;
    // Forty times "*a" against a thousand letters can be split up in a huge number of ways, so a
    // matcher that tries them one by one would not finish. The short names do not have forty
    // letters "a", so just the long one is found.
    for (int i = 0; i < 40; ++i) stars += L"*a";
    EXPECT_EQ(1u, List(d, L"\\\\F\\" + stars + L"*").size());
    EXPECT_TRUE(WildcardMatch(L"*a*b", L"xaxxb"));
    // The failing case is the hardest one: there is no "b" at the end, and a plain backtracking
    // matcher would try every way to share the letters among thirty stars before giving up.
    EXPECT_FALSE(WildcardMatch(std::wstring(30, L'*') + L"b", longName));
    // The regular expression is anchored at both ends and its special characters are escaped,
    // which is what the table above relies on for whole-name and literal matches.
    EXPECT_EQ(L"^.*\\.TXT$", CCloudFileSystemMgmt::WildcardToRegex(L"*.TXT"));
    EXPECT_EQ(L"^a\\+b\\(1\\).$", CCloudFileSystemMgmt::WildcardToRegex(L"a+b(1)?"));

    GUID unknown{};
    CloudFindData found;
    EXPECT_EQ(3, d.FindNextFile(unknown, &found));
    EXPECT_EQ(3, d.FindCloseFile(unknown));
    // Statistics: two files and a folder directly, recursive adds what is below.
    ASSERT_EQ(0, Create(d, L"\\\\F\\dir\\in", "1234567"));
    std::wstring fixed;
    CCloudFileSystemMgmt* instance = nullptr;
    ASSERT_EQ(0, d.GetFileSystemMgmtForPath(L"\\\\F\\dir", &fixed, &instance));
    CloudDirectoryStats stats;
    EXPECT_EQ(0, instance->GetDirectoryStatistics(fixed, 0, &stats));
    EXPECT_EQ(1u, stats.files);
    EXPECT_EQ(7u, stats.totalSize);
    ASSERT_EQ(0, d.GetFileSystemMgmtForPath(L"\\\\F", &fixed, &instance));
    // Starts again from zeros, so the numbers checked next come from this call alone.
    stats = CloudDirectoryStats();
    EXPECT_EQ(0, instance->GetDirectoryStatistics(fixed, 1, &stats));
    EXPECT_EQ(1u, stats.folders);
    // Seven short names, the long one and "in" below "dir" make nine. The long file is empty, so
    // the size is 7 * 2 for the short ones plus 7 for "in", 21 in all.
    EXPECT_EQ(9u, stats.files);
    EXPECT_EQ(7u * 2 + 7, stats.totalSize);
    ASSERT_EQ(0, d.CreateDirectory(L"\\\\F\\empty"));
    ASSERT_EQ(0, d.GetFileSystemMgmtForPath(L"\\\\F\\empty", &fixed, &instance));
    stats = CloudDirectoryStats();
    EXPECT_EQ(0, instance->GetDirectoryStatistics(fixed, 1, &stats));
    // A folder with nothing in it is a success with zeros, unlike a find, which reports 17 for it.
    EXPECT_EQ(0u, stats.files + stats.folders);
}

TEST_F(DriveTest, EightThreadsWritingInOneFolderAndSiblingsAreAllListed) {
    CDriveManagement& d = *m_drive;
    ASSERT_EQ(0, d.CreateDirectory(L"\\\\T"));
    for (int s = 0; s < 4; ++s) ASSERT_EQ(0, d.CreateDirectory(L"\\\\T\\s" + std::to_wstring(s)));
    ASSERT_EQ(0, d.CreateDirectory(L"\\\\T\\shared"));
    const int perThread = 12;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Odd files go to the common folder and even ones to a sibling. With t % 4,
                // threads t and t + 4 also meet in one sibling, so each folder has at least two
                // writers.
                const std::wstring folder = (i % 2) ? L"\\\\T\\shared" : L"\\\\T\\s" + std::to_wstring(t % 4);
                const std::wstring path = folder + L"\\t" + std::to_wstring(t) + L"_" + std::to_wstring(i);
                // The size tells which file it is: t * 100 + i is different for each pair, because
                // i stays below 12. An entry that took another file's size is therefore noticed.
                // Failures are counted in an atomic and checked after the join.
                if (Create(d, path, std::string(t * 100 + i, 'x')) != 0) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, failures.load());
    Listing all;
    for (const wchar_t* folder : {L"shared", L"s0", L"s1", L"s2", L"s3"}) {
        for (auto& [name, value] : List(d, L"\\\\T\\"s + folder + L"\\*")) all[name] = value;
    }
    // File names carry thread and number and are unique over all folders, so one map can hold the
    // 8 * 12 = 96 entries. A lost or overwritten entry makes the count smaller.
    ASSERT_EQ(8u * perThread, all.size());
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < perThread; ++i) {
            auto it = all.find(L"t" + std::to_wstring(t) + L"_" + std::to_wstring(i));
            ASSERT_NE(all.end(), it);
            EXPECT_EQ(static_cast<uint64_t>(t * 100 + i), it->second.second);
        }
    }
    // And the same after everything went to the store.
    CloseDrive();
    // Half of each thread's twelve files went to the common folder: 8 * 6 = 48, which is perThread
    // * 4. The count comes from the stored directory object, not from the drive's memory.
    EXPECT_EQ(perThread * 4u, DecodeImage(Object(L"ZQ_ROOT_T\\shared.dir")).size());
}

TEST_F(DriveTest, QueuedDeletesStopWhenTheQueueRefusesAndDeleteAtOnceWithTheSwitch) {
    CDriveManagement& d = *m_drive;
    CDeleteManager deletes;
    ASSERT_EQ(0, deletes.Init(CGLLog::Instance(), nullptr, 0));  // no queue: every record is refused
    ASSERT_EQ(0, d.CreateDirectory(L"\\\\Q"));
    ASSERT_EQ(0, d.CreateDirectory(L"\\\\Q\\sub"));
    ASSERT_EQ(0, Create(d, L"\\\\Q\\a", std::string(10000, 'a')));
    ASSERT_EQ(0, Create(d, L"\\\\Q\\b", std::string(10000, 'b')));
    ASSERT_EQ(0, Create(d, L"\\\\Q\\sub\\c", std::string(5000, 'c')));
    const size_t before = tc::ObjectNames().size();
    // The first file is deleted at once when the queue refuses it, and the delete stops with 38.
    m_switch = 0;
    EXPECT_EQ(38, d.RemoveDirectory(&deletes, &m_context, L"\\\\Q", 1));
    // The stop leaves a consistent folder: "a" has lost both its entry and its objects, while "b"
    // and the subtree are untouched and can be removed by a later call.
    EXPECT_EQ((Listing{{L"b", {1, 10000}}, {L"sub", {0, 0}}}), List(d, L"\\\\Q\\*"));
    for (const std::wstring& name : tc::ObjectNames()) {
        EXPECT_NE(0u, name.find(L"ZQ_ROOT_Q\\a")) << plat::ToUtf8(name);  // a.meta and its chunks are gone
    }
    EXPECT_GT(before, tc::ObjectNames().size());
    // With the switch set every file goes at once and the whole tree with it.
    m_switch = 1;
    // Goes on from what the stopped call left. The store held nothing but this tree, so afterwards
    // it has to be completely empty, the folder's own directory object included.
    EXPECT_EQ(0, d.RemoveDirectory(&deletes, &m_context, L"\\\\Q", 1));
    for (const std::wstring& name : tc::ObjectNames()) {
        EXPECT_NE(0u, name.find(L"ZQ_ROOT_Q")) << plat::ToUtf8(name);
    }
    EXPECT_EQ(0u, tc::ObjectNames().size());
    int first = 0;
    List(d, L"\\\\Q\\*", &first);
    // The folder itself is gone, which gives 7. An empty folder that still exists would give 17.
    EXPECT_EQ(7, first);
    deletes.DeInit();
}

TEST_F(DriveTest, SessionsShareInstancesAndALeavingSessionLeavesNothingBehind) {
    // The first session's throttle is freed when that session ends.
    auto firstThrottle = std::make_unique<CBandwidthThrottle>();
    firstThrottle->Init(CGLLog::Instance());
    m_context.throttle = firstThrottle.get();
    // A second session of the account, with a throttle of its own.
    auto throttle = std::make_unique<CBandwidthThrottle>();
    throttle->Init(CGLLog::Instance());
    CloudSessionContext second = m_context;
    // The copy above took over the pointer to the first session's throttle. Without this line the
    // second session would go on using it after it has been freed.
    second.throttle = throttle.get();
    second.providerToken = L"token";
    // With a null object this joins the existing instances and adds a reference for the second
    // session. It is given back near the end of the test; the fixture's own stays for CloseDrive.
    ASSERT_EQ(0, m_instances->GetInstanceWithObject(nullptr));
    auto drive2 = std::make_unique<CDriveManagement>();
    ASSERT_EQ(0, drive2->Open(L"token", nullptr, m_instances, &second));
    // A second open of the same drive raises its use count to 2 and needs a Release of its own,
    // hence the two calls further down.
    ASSERT_EQ(0, drive2->Open(L"token", nullptr, m_instances, &second));
    EXPECT_EQ(2, drive2->GetUseCount());
    ASSERT_EQ(0, m_drive->CreateDirectory(L"\\\\S"));
    ASSERT_EQ(0, Create(*m_drive, L"\\\\S\\x", "1"));
    ASSERT_EQ(0, Create(*drive2, L"\\\\S\\y", "22"));
    ASSERT_EQ(0, m_drive->CreateDirectory(L"\\\\s"));  // another top folder: letter case counts
    EXPECT_EQ(2u, m_instances->InstanceCount());
    std::wstring fixed;
    CCloudFileSystemMgmt* one = nullptr;
    CCloudFileSystemMgmt* two = nullptr;
    ASSERT_EQ(0, m_drive->GetFileSystemMgmtForPath(L"\\\\S", &fixed, &one));
    ASSERT_EQ(0, drive2->GetFileSystemMgmtForPath(L"\\\\S", &fixed, &two));
    // Both sessions work on one instance for the same top folder and so see each other's entries
    // at once. Its user count is 2, one for each drive, although the second drive was opened
    // twice.
    EXPECT_EQ(one, two);
    EXPECT_EQ(2, one->GetUserCount());
    // The first session ends: its throttle is gone, the second session goes on.
    EXPECT_EQ(0, m_drive->Release());
    // The first Release was the last use of this drive, and a further one is answered with 410.
    EXPECT_EQ(410, m_drive->Release());
    m_drive.reset();
    firstThrottle.reset();  // a use of it from now on is a use after free
    m_context.throttle = nullptr;
    // "s" was used by the first session alone and leaves with it. "S" stays because the second
    // session still holds it.
    EXPECT_EQ(1u, m_instances->InstanceCount());
    ASSERT_EQ(0, Create(*drive2, L"\\\\S\\z", std::string(10000, 'z')));
    std::string bytes;
    EXPECT_EQ(0, Read(*drive2, L"\\\\S\\z", &bytes));
    EXPECT_EQ(10000u, bytes.size());
    EXPECT_EQ((Listing{{L"x", {1, 1}}, {L"y", {1, 2}}, {L"z", {1, 10000}}}), List(*drive2, L"\\\\S\\*"));
    EXPECT_EQ(0, drive2->Release());
    EXPECT_EQ(0, drive2->Release());
    EXPECT_EQ(0u, m_instances->InstanceCount());
    drive2.reset();
    // Gives back the second session's reference. m_instances keeps its value, because the
    // fixture's reference is still open and TearDown releases it.
    m_instances->ReleaseInstance();
    // With both sessions gone, the stored directory has to hold the entries of both: "x" from the
    // first, "y" and "z" from the second.
    EXPECT_EQ(
        (std::map<std::wstring, std::pair<uint32_t, uint64_t>>{{L"x", {1, 1}}, {L"y", {1, 2}}, {L"z", {1, 10000}}}),
        DecodeImage(Object(L"ZQ_ROOT_S.dir")));
}

TEST_F(DriveTest, StartUpSyncPushesLocalCopiesAndKeepsUnreadableOnes) {
    CloseDrive();
    // Three failed uploads in the error cache: a missing object, an older cloud
    // object, and one whose local copy is gone.
    auto write = [&](const std::wstring& name, const std::string& bytes) {
        // Each file gets a cache path of its own. The drive writes such paths with backslashes, so
        // they are turned into slashes to create the file on the host, while the error cache is
        // given the unchanged path.
        std::wstring path = CCloudGlobals::GetInstance()->MakeDirCacheFilePath();
        std::string host = plat::ToUtf8(path);
        for (char& c : host) {
            if (c == '\\') c = '/';
        }
        nox_test::WriteHostFile(host, bytes);
        EXPECT_EQ(0, m_errorCache.RaiseFileOperationError(ErrorKey{name, path}, 0, 407));
        return path;
    };
    // The "s" suffix makes a string of all eight bytes. Passed as a plain literal it would end at
    // the first zero byte and be one byte long.
    write(L"ZQ_ROOT_U.dir", "\x01\0\0\0\0\0\0\0"s);
    tc::PutObjectBytes(L"ZQ_ROOT_V.dir", "old");
    // The old creation time makes the stored object older than the local copy, so the sync has a
    // reason to replace it.
    tc::SetObjectProperty(L"ZQ_ROOT_V.dir", L"CreationTime", L"2001-01-01T00:00:00");
    write(L"ZQ_ROOT_V.dir", "\x01\0\0\0\0\0\0\0"s);
    std::wstring lost = write(L"ZQ_ROOT_W.dir", "x");
    // The entry in the error cache stays and now points to a file that does not exist. The sync
    // can upload nothing for it and must neither create an object nor drop the entry.
    EXPECT_TRUE(::DeleteFileW(lost));
    OpenDrive();
    EXPECT_EQ("\x01\0\0\0\0\0\0\0"s, Object(L"ZQ_ROOT_U.dir"));
    EXPECT_EQ("\x01\0\0\0\0\0\0\0"s, Object(L"ZQ_ROOT_V.dir"));
    std::string bytes;
    EXPECT_FALSE(tc::GetObjectBytes(L"ZQ_ROOT_W.dir", &bytes));  // never an empty object
    EXPECT_FALSE(m_errorCache.IsFileExist(L"ZQ_ROOT_U.dir"));
    EXPECT_FALSE(m_errorCache.IsFileExist(L"ZQ_ROOT_V.dir"));
    EXPECT_TRUE(m_errorCache.IsFileExist(L"ZQ_ROOT_W.dir"));
}

TEST_F(DriveTest, FailedDirectoryUploadsAreFiledAndReplayedAtTheNextOpen) {
    ASSERT_EQ(0, m_drive->CreateDirectory(L"\\\\P"));
    ASSERT_EQ(0, Create(*m_drive, L"\\\\P\\f", "abc"));
    // Every upload of a new object fails while the directories leave the cache.
    for (uint64_t n = 1; n <= 10; ++n) tc::AddFault({6, tc::CallCount(6) + n, tc::FaultKind::FailWithCode, 25});
    CloseDrive();
    std::string bytes;
    EXPECT_TRUE(m_errorCache.IsFileExist(L"ZQ_ROOT_P.dir"));
    tc::Reset();
    // The text has 11 bytes, but the listing below expects "f" with 3. The size therefore has to
    // come from the directory kept in the error cache and not from this object.
    tc::PutObjectBytes(L"ZQ_ROOT_P\\f.meta", "placeholder");
    OpenDrive();
    EXPECT_EQ((std::map<std::wstring, std::pair<uint32_t, uint64_t>>{{L"f", {1, 3}}}),
              DecodeImage(Object(L"ZQ_ROOT_P.dir")));
    EXPECT_FALSE(m_errorCache.IsFileExist(L"ZQ_ROOT_P.dir"));
}

// ---- Through the file-share plug-in -------------------------------------------------------------

class ShareDriveTest : public DriveTest {
public:
    // The folder and the document have to be ready before the base SetUp, because that opens the
    // drive and calls the NewObject below, which reads m_document.
    void SetUp() override {
        m_root = nox_test::MakeTempFolder("share");
        tc::FileSystemAccount account;
        account.folder = plat::FromUtf8(m_root) + L"\\";
        m_document = tc::FileSystemInitDocument(account);
        DriveTest::SetUp();
    }
    std::unique_ptr<CCloudObject> NewObject() override {
        auto object = std::make_unique<CCloudObject>();
        EXPECT_EQ(0, object->InitWithDocument(kVendorFileSystem, m_document));
        return object;
    }
    // Reads an object's file straight from the share's folder, past the drive and its cache, so a
    // test sees what was really written.
    std::string OnDisk(const std::wstring& objectName) {
        std::string host = plat::ToUtf8(objectName);
        for (char& c : host) {
            if (c == '\\') c = '/';
        }
        return nox_test::ReadHostFile(m_root + "/" + host);
    }

    // The model: lower-case path -> (spelling, is folder, contents).
    struct Node {
        // The map's key is lower case because names below the top folder are found in any letter
        // case. The spelling is that of the creating call, and the drive has to keep it.
        std::wstring spelling;
        bool folder = false;
        std::string bytes;
    };
    using Model = std::map<std::wstring, Node>;
    static std::wstring Lower(std::wstring text) {
        for (auto& c : text) c = static_cast<wchar_t>(towlower(c));
        return text;
    }
    // Compares the drive's tree below the top folder with the model; "" when equal.
    std::string Compare(CDriveManagement& drive, const Model& model, const std::wstring& top) {
        // Differences are collected instead of stopping at the first one, so a failing step shows
        // the whole picture.
        std::string problems;
        std::function<void(const std::wstring&, const std::wstring&)> walk = [&](const std::wstring& drivePath,
                                                                                 const std::wstring& key) {
            Listing listed = List(drive, drivePath + L"\\*");
            std::set<std::wstring> expected;
            for (auto& [k, node] : model) {
                // Picks the direct children. For the key "m\a" the compared prefix is "m\a\", so
                // "m\ab" does not belong to it, and "m\a\b\c" is left out because a further
                // backslash follows.
                if (k.size() > key.size() + 1 && k.compare(0, key.size() + 1, key + L"\\") == 0 &&
                    k.find(L'\\', key.size() + 1) == std::wstring::npos)
                    expected.insert(k);
            }
            std::set<std::wstring> seen;
            for (auto& [name, value] : listed) {
                const std::wstring k = key + L"\\" + Lower(name);
                auto it = model.find(k);
                if (it == model.end()) {
                    problems += "extra " + plat::ToUtf8(k) + "\n";
                    continue;
                }
                // Remembered so that the loop at the end can report model entries the drive did
                // not list. Together with the "extra" case above, the two sets are compared in
                // both directions.
                seen.insert(k);
                if (it->second.folder != (value.first == 0)) problems += "kind " + plat::ToUtf8(k) + "\n";
                if (it->second.spelling != name) problems += "spelling " + plat::ToUtf8(k) + "\n";
                if (it->second.folder) {
                    walk(drivePath + L"\\" + name, k);
                } else {
                    if (value.second != it->second.bytes.size()) problems += "size " + plat::ToUtf8(k) + "\n";
                    std::string bytes;
                    if (Read(drive, drivePath + L"\\" + name, &bytes) != 0 || bytes != it->second.bytes)
                        problems += "bytes " + plat::ToUtf8(k) + "\n";
                }
            }
            for (auto& k : expected) {
                if (!seen.count(k)) problems += "missing " + plat::ToUtf8(k) + "\n";
            }
        };
        walk(L"\\\\" + top, Lower(top));
        return problems;
    }

    std::string m_root;
    std::wstring m_document;
};

TEST_F(ShareDriveTest, RootFindsListTheTopFolders) {
    for (const wchar_t* folder : {L"\\\\Alpha", L"\\\\Beta", L"\\\\Gamma"})
        ASSERT_EQ(0, m_drive->CreateDirectory(folder));
    ASSERT_EQ(0, m_drive->CreateDirectory(L"\\\\Alpha\\inner"));
    // A find in the root goes by the stored top folders, so the new ones are written out first.
    // The deeper "inner" has been created too and must not appear among them.
    CloseDrive();  // the directory objects reach the store
    OpenDrive();
    Listing all = List(*m_drive, L"\\\\*");
    EXPECT_EQ((Listing{{L"Alpha", {0, 0}}, {L"Beta", {0, 0}}, {L"Gamma", {0, 0}}}), all);
    EXPECT_EQ((Listing{{L"Beta", {0, 0}}}), List(*m_drive, L"\\\\B*"));
    int first = 0;
    List(*m_drive, L"\\\\Z*", &first);
    EXPECT_EQ(17, first);
    EXPECT_EQ((Listing{{L"inner", {0, 0}}}), List(*m_drive, L"\\\\Alpha\\*"));
}

TEST_F(ShareDriveTest, RandomOperationsFromTwoDrivesMatchAModelAlsoInANewProcess) {
    auto throttle = std::make_unique<CBandwidthThrottle>();
    throttle->Init(CGLLog::Instance());
    CloudSessionContext second = m_context;
    second.throttle = throttle.get();
    // Both drives share one set of instances, as two sessions of an account do. The extra
    // reference is given back after the loop, before CloseDrive drops the fixture's own.
    ASSERT_EQ(0, m_instances->GetInstanceWithObject(nullptr));
    CDriveManagement drive2;
    ASSERT_EQ(0, drive2.Open(L"token", nullptr, m_instances, &second));
    CDriveManagement* drives[2] = {m_drive.get(), &drive2};

    Model model;
    const std::wstring top = L"M";
    ASSERT_EQ(0, m_drive->CreateDirectory(L"\\\\M"));
    model[L"m"] = {L"M", true, ""};
    // The fixed seed makes the random numbers start alike in each run, so the step named in a
    // failure's trace can be reached again.
    std::mt19937 rng(1234);
    const wchar_t* pool[] = {L"a", L"B", L"c.txt", L"Data", L"e f", L"g+h(1)"};
    const int steps = getenv("NOX_LONG_TESTS") ? 400 : 90;
    for (int step = 0; step < steps; ++step) {
        CDriveManagement& d = *drives[rng() % 2];
        std::vector<std::wstring> folders;
        for (auto& [k, node] : model) {
            if (node.folder) folders.push_back(k);
        }
        // There is at least one folder to choose from, because operations work on a name below a
        // parent and the top folder "M" is never removed.
        const std::wstring parentKey = folders[rng() % folders.size()];
        // The caller's spelling: the model's spelling with random letter case.
        std::wstring parentPath;
        {
            std::vector<std::wstring> parts;
            SplitString(parentKey, L'\\', parts);
            std::wstring k;
            for (auto& part : parts) {
                const bool topFolder = k.empty();  // top folders compare exactly
                k += (k.empty() ? L"" : L"\\") + part;
                std::wstring spelt = model[k].spelling;
                if (!topFolder && rng() % 3 == 0) spelt = Lower(spelt);
                parentPath += L"\\" + spelt;
            }
            // Each part came with one backslash in front, so "M" and "a" gave "\M\a". One more
            // makes the drive's absolute form "\\M\a".
            parentPath = L"\\" + parentPath;
        }
        std::wstring name = pool[rng() % 6];
        if (rng() % 4 == 0) name = Lower(name);
        const std::wstring key = parentKey + L"\\" + Lower(name);
        const std::wstring path = parentPath + L"\\" + name;
        auto existing = model.find(key);
        const int op = static_cast<int>(rng() % 10);
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " " + plat::ToUtf8(path));
        if (op < 2) {  // directory
            int r = d.CreateDirectory(path);
            if (existing == model.end()) {
                ASSERT_EQ(0, r);
                model[key] = {name, true, ""};
            } else if (existing->second.folder) {
                ASSERT_TRUE(r == 0 || r == 100) << r;  // 0 when it came back from the cache
            } else {
                ASSERT_NE(0, r);  // a file of that name stays a file
            }
        } else if (op < 6) {  // create or rewrite a file
            if (existing != model.end() && existing->second.folder) continue;
            std::string bytes = Pattern(rng() % 9000, rng());
            ASSERT_EQ(0, Create(d, path, bytes));
            if (existing == model.end()) {
                model[key] = {name, false, bytes};
            } else if (bytes.size() < existing->second.bytes.size()) {
                // Create does not shorten a file, so the model keeps the tail: 4 bytes written
                // over 10 leave the last 6 of the old contents. Only a rewrite at least as long
                // replaces everything.
                existing->second.bytes.replace(0, bytes.size(), bytes);
            } else {
                existing->second.bytes = bytes;
            }
        } else if (op < 8) {  // delete a file
            int r = Delete(d, path);
            if (existing == model.end()) {
                ASSERT_EQ(202, r);
            } else if (existing->second.folder) {
                ASSERT_EQ(202, r);  // a folder is never deleted as a file
            } else {
                ASSERT_EQ(0, r);
                model.erase(existing);
            }
        } else if (op == 8) {  // recursive remove
            if (existing == model.end() || !existing->second.folder) continue;
            ASSERT_EQ(0, d.DeleteDirectory(path, 1));
            for (auto it = model.begin(); it != model.end();) {
                // Removes the folder and what lies below it. The backslash in the compared prefix
                // keeps a neighbour whose name merely starts the same way.
                it = (it->first == key || it->first.compare(0, key.size() + 1, key + L"\\") == 0) ? model.erase(it)
                                                                                                  : std::next(it);
            }
        } else {  // statistics of the whole tree
            std::wstring fixed;
            CCloudFileSystemMgmt* instance = nullptr;
            ASSERT_EQ(0, d.GetFileSystemMgmtForPath(L"\\\\M", &fixed, &instance));
            CloudDirectoryStats stats;
            ASSERT_EQ(0, instance->GetDirectoryStatistics(fixed, 1, &stats));
            CloudDirectoryStats want;
            for (auto& [k, node] : model) {
                // The statistics count what is inside the folder asked for and not the folder
                // itself, so the top entry is left out.
                if (k == L"m") continue;
                if (node.folder) {
                    ++want.folders;
                } else {
                    ++want.files;
                    want.totalSize += node.bytes.size();
                }
            }
            EXPECT_EQ(want.folders, stats.folders);
            EXPECT_EQ(want.files, stats.files);
            EXPECT_EQ(want.totalSize, stats.totalSize);
        }
        // The drive to look through is drawn again, so it is often not the one that made the
        // change. What one session did has to be visible to the other at once.
        ASSERT_EQ("", Compare(*drives[rng() % 2], model, top));
    }
    EXPECT_EQ(0, drive2.Release());
    m_instances->ReleaseInstance();  // the second session's reference
    // The last reference goes here and the cached directories are written out. Reading the disk
    // earlier could show older contents.
    CloseDrive();

    // The ".dir" objects on disk decode to the model.
    for (auto& [k, node] : model) {
        if (!node.folder) continue;
        std::wstring objectName = L"ZQ_ROOT_";
        std::vector<std::wstring> parts;
        SplitString(k, L'\\', parts);
        std::wstring walked;
        for (size_t i = 0; i < parts.size(); ++i) {
            walked += (i ? L"\\" : L"") + parts[i];
            // The model's key is lower case but objects are named with the created spelling, so
            // the name is put together part by part: "m\data" becomes "ZQ_ROOT_M\Data". Each
            // parent is in the model, so the lookup adds nothing to the map being walked.
            objectName += (i ? L"\\" : L"") + model[walked].spelling;
        }
        auto listed = DecodeImage(OnDisk(objectName + L".dir"));
        size_t children = 0;
        for (auto& [k2, child] : model) {
            if (k2.size() > k.size() + 1 && k2.compare(0, k.size() + 1, k + L"\\") == 0 &&
                k2.find(L'\\', k.size() + 1) == std::wstring::npos) {
                ++children;
                auto it = listed.find(child.spelling);
                ASSERT_NE(listed.end(), it) << plat::ToUtf8(k2);
                EXPECT_EQ(child.folder ? 0u : 1u, it->second.first);
                if (!child.folder) {
                    EXPECT_EQ(child.bytes.size(), it->second.second);
                    // Its ".meta" file decodes with the format's own reader to the model's size.
                    const std::string meta = OnDisk(objectName + L"\\" + child.spelling + L".meta");
                    // Two 4-byte values, version and marker, come before the header, so a file of
                    // 8 bytes or less could not hold one. The header is read from offset 8.
                    ASSERT_GT(meta.size(), 8u) << plat::ToUtf8(k2);
                    uint32_t version = 0, marker = 0;
                    GetUINT32(&version, reinterpret_cast<const uint8_t*>(meta.data()), meta.size());
                    GetUINT32(&marker, reinterpret_cast<const uint8_t*>(meta.data()) + 4, meta.size() - 4);
                    EXPECT_EQ(3u, version);
                    EXPECT_EQ(0xB2B2B2B2u, marker);
                    CINodeMetadataHeader_V3 header;
                    ASSERT_NE(0u, header.DeserializeFromBuffer(reinterpret_cast<const uint8_t*>(meta.data()) + 8,
                                                               meta.size() - 8));
                    EXPECT_EQ(child.bytes.size(), header.FileSize) << plat::ToUtf8(k2);
                }
            }
        }
        // Each child was found above, so an equal count means that the stored directory has no
        // entries left over from removed files or folders.
        EXPECT_EQ(children, listed.size()) << plat::ToUtf8(objectName);
    }

    // A new process sees the same tree.
    pid_t child = nox_test::RunInChild([&] {
        CCloudFileSystemMgmtInstancesMgr* instances = nullptr;
        CloudSessionContext context;
        CDriveManagement drive;
        if (OpenAgain(&drive, &instances, &context) != 0) return 1;
        // Runs in the child, where the parent can see just the exit code. The differences are
        // therefore printed to stderr, and 1 means that the open failed while 2 means that the
        // trees differ.
        std::string problems = Compare(drive, model, top);
        drive.Release();
        instances->ReleaseInstance();
        if (!problems.empty()) fprintf(stderr, "%s", problems.c_str());
        return problems.empty() ? 0 : 2;
    });
    EXPECT_EQ(0, nox_test::WaitChild(child));
}

TEST_F(ShareDriveTest, CrashesWhileDirectoriesSitInTheCacheAreRepairedAtTheNextOpen) {
    // The parent must not hold a drive with its own cached directories while the children work on
    // the same store.
    CloseDrive();
    Model model;
    model[L"k"] = {L"K", true, ""};
    std::mt19937 rng(77);
    const int rounds = getenv("NOX_LONG_TESTS") ? 40 : 6;
    bool first = true;
    for (int round = 0; round < rounds; ++round) {
        // The operations of this round, planned on a copy of the model.
        struct Op {
            int kind;  // 0 mkdir, 1 file, 2 delete file, 3 remove tree
            std::wstring path, key;
            std::string bytes;
        };
        std::vector<Op> ops;
        // Each operation is planned on the state its predecessors leave, so all of them are valid
        // and have to return 0. The real model is changed later and just by the calls that
        // finished.
        Model plan = model;
        for (int i = 0; i < 25; ++i) {
            std::vector<std::wstring> folders;
            for (auto& [k, node] : plan) {
                if (node.folder) folders.push_back(k);
            }
            const std::wstring parent = folders[rng() % folders.size()];
            std::wstring parentPath = L"\\";
            {
                std::vector<std::wstring> parts;
                SplitString(parent, L'\\', parts);
                std::wstring k;
                for (auto& part : parts) {
                    k += (k.empty() ? L"" : L"\\") + part;
                    parentPath += L"\\" + plan[k].spelling;
                }
            }
            const std::wstring name = L"n" + std::to_wstring(rng() % 5);
            const std::wstring key = parent + L"\\" + name;
            auto it = plan.find(key);
            Op op{static_cast<int>(rng() % 4), parentPath + L"\\" + name, key, ""};
            if (op.kind == 0 && it == plan.end()) {
                plan[key] = {name, true, ""};
            } else if (op.kind == 1 && (it == plan.end() || !it->second.folder)) {
                // At least one byte, so a planned file operation here always includes a write.
                op.bytes = Pattern(rng() % 3000 + 1, rng());
                if (it != plan.end() && op.bytes.size() < it->second.bytes.size())
                    it->second.bytes.replace(0, op.bytes.size(), op.bytes);
                else
                    plan[key] = {name, false, op.bytes};
            } else if (op.kind == 2 && it != plan.end() && !it->second.folder) {
                plan.erase(it);
            } else if (op.kind == 3 && it != plan.end() && it->second.folder) {
                for (auto p = plan.begin(); p != plan.end();)
                    p = (p->first == key || p->first.compare(0, key.size() + 1, key + L"\\") == 0) ? plan.erase(p)
                                                                                                   : std::next(p);
            } else {
                // A draw that does not fit the plan, such as deleting a name that is not there, is
                // dropped. A round can therefore have fewer than 25 operations.
                continue;
            }
            ops.push_back(op);
        }
        // Lies between 0 and the number of operations. With 0 the child dies before the first one;
        // with the full number the loop runs through and the kill behind it ends the process with
        // its directories still in the cache.
        const size_t killAfter = rng() % (ops.size() + 1);
        // The child reports over this pipe. Bytes already written stay readable after it has been
        // killed, which a counter in its own memory would not.
        int pipeFds[2];
        ASSERT_EQ(0, pipe(pipeFds));
        pid_t child = nox_test::RunInChild([&] {
            close(pipeFds[0]);
            CCloudFileSystemMgmtInstancesMgr* instances = nullptr;
            CloudSessionContext context;
            CDriveManagement drive;
            if (OpenAgain(&drive, &instances, &context) != 0) return 1;
            // Done before the loop and not reported over the pipe. The top folder is there even
            // when the first round is killed before its first operation, which matches the model's
            // starting entry.
            if (first && drive.CreateDirectory(L"\\\\K") != 0) return 2;
            for (size_t i = 0; i < ops.size(); ++i) {
                if (i == killAfter) raise(SIGKILL);
                const Op& op = ops[i];
                int r = op.kind == 0   ? drive.CreateDirectory(op.path)
                        : op.kind == 1 ? Create(drive, op.path, op.bytes)
                        : op.kind == 2 ? Delete(drive, op.path)
                                       : drive.DeleteDirectory(op.path, 1);
                // The code names the kind of operation that failed, from 10 for a directory to 13
                // for a tree. The parent prints it when the child ended by itself.
                if (r != 0) return 10 + op.kind;
                char done = 1;
                // Written after the operation has returned, one byte for each, so the number of
                // bytes is the number of operations the drive has confirmed.
                if (write(pipeFds[1], &done, 1) != 1) return 3;
            }
            raise(SIGKILL);
            return 0;
        });
        // The parent has to give up its own writing end. Otherwise the reads below would wait for
        // more after the child's death instead of coming to an end.
        close(pipeFds[1]);
        size_t completed = 0;
        char byte;
        while (read(pipeFds[0], &byte, 1) == 1) ++completed;
        close(pipeFds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        // The child is meant to die by signal. A normal exit means that the open or an operation
        // failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " exit " << WEXITSTATUS(status);
        first = false;
        // The model of the calls that had returned.
        for (size_t i = 0; i < completed; ++i) {
            const Op& op = ops[i];
            auto it = model.find(op.key);
            const std::wstring name = op.key.substr(op.key.rfind(L'\\') + 1);
            if (op.kind == 0) {
                model[op.key] = {name, true, ""};
            } else if (op.kind == 1) {
                if (it != model.end() && op.bytes.size() < it->second.bytes.size())
                    it->second.bytes.replace(0, op.bytes.size(), op.bytes);
                else
                    model[op.key] = {name, false, op.bytes};
            } else if (op.kind == 2) {
                model.erase(op.key);
            } else {
                for (auto p = model.begin(); p != model.end();)
                    p = (p->first == op.key || p->first.compare(0, op.key.size() + 1, op.key + L"\\") == 0)
                            ? model.erase(p)
                            : std::next(p);
            }
        }
        // The next first open replays what the killed process left.
        m_instances = new CCloudFileSystemMgmtInstancesMgr(CGLLog::Instance());
        ASSERT_EQ(0, m_instances->GetInstanceWithObject(NewObject()));
        m_context.cloudObject = m_instances->GetCloudObject();
        m_drive = std::make_unique<CDriveManagement>();
        ASSERT_EQ(0, m_drive->Open(L"token", nullptr, m_instances, &m_context));
        // A call that returned before the kill must not be lost, even if its directory was still
        // waiting in the cache and had not reached the store.
        ASSERT_EQ("", Compare(*m_drive, model, L"K"))
            << "round " << round << " after " << completed << " of " << ops.size();
        // Writes out the repaired directories, so the next child starts from this state and the
        // model can be carried on from round to round.
        CloseDrive();
    }
}
